"""scripts/check_wheel.py, on small wheels made to the point: it accepts the
exact contents and refuses each way of straying from them."""

import importlib.util
import zipfile

import pytest
from support import REPO

spec = importlib.util.spec_from_file_location("check_wheel", REPO / "scripts" / "check_wheel.py")
check_wheel = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_wheel)

NAME = "kavri-0.1.0-cp312-abi3-manylinux_2_34_x86_64.whl"
STUB = b"def unlock() -> None: ...\n"
GOOD = {
    "kavri.abi3.so": b"\x7fELF",
    "kavri-stubs/__init__.pyi": STUB,
    "kavri_handler_api/__init__.py": b"",
    "kavri_handler_api/__main__.py": b"",
    "kavri_handler_api/py.typed": b"",
    "kavri_handler_api/include/handler_api.h": b"/* */\n",
    "kavri-0.1.0.dist-info/RECORD": b"",
}


def without(member):
    return {k: v for k, v in GOOD.items() if k != member}


@pytest.mark.parametrize("name, files, problems", [
    pytest.param(NAME, GOOD, [], id="exact contents"),
    pytest.param(NAME.replace("cp312-abi3", "cp312-cp312"), GOOD,
                 ["its tag is not cp312-abi3-<platform>"], id="not abi3"),
    pytest.param(NAME, without("kavri-stubs/__init__.pyi"),
                 ["missing: ['kavri-stubs/__init__.pyi']"], id="no stub package"),
    pytest.param(NAME, without("kavri_handler_api/include/handler_api.h"),
                 ["missing: ['kavri_handler_api/include/handler_api.h']"], id="no header"),
    pytest.param(NAME, {**GOOD, "kavri.pyi": STUB},
                 ["unexpected files: ['kavri.pyi']"], id="a second stub beside the module"),
    pytest.param(NAME, {**GOOD, "kavri.pyd": b"MZ"},
                 ["expected one of ['kavri.abi3.so', 'kavri.pyd'], found ['kavri.abi3.so', 'kavri.pyd']"],
                 id="two modules"),
    pytest.param(NAME, {**GOOD, "kavri_handler_api/include/extra.h": b""},
                 ["unexpected files: ['kavri_handler_api/include/extra.h']"], id="an extra header"),
    pytest.param(NAME, {**GOOD, "kavri.data/headers/handler_api.h": b""},
                 ["unexpected files: ['kavri.data/headers/handler_api.h']"], id="a headers directory"),
])
def test_check_wheel(tmp_path, name, files, problems):
    wheel = tmp_path / name
    with zipfile.ZipFile(wheel, "w") as archive:
        for member, data in files.items():
            archive.writestr(member, data)
    assert check_wheel.problems(wheel) == problems
