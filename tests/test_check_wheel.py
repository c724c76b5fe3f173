"""scripts/check_wheel.py, on small wheels made to the point: it accepts the
exact contents of either build's wheel and refuses each way of straying from
them."""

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


ABI3T = "kavri-0.1.0-cp315-abi3t-manylinux_2_34_x86_64.whl"
ABI3T_GOOD = {("kavri.abi3t.so" if k == "kavri.abi3.so" else k): v for k, v in GOOD.items()}
WINDOWS = {("kavri.pyd" if k == "kavri.abi3.so" else k): v for k, v in GOOD.items()}
TAGS = "its tag is not cp312-abi3-<platform> or cp315-abi3t-<platform>"


def without(member):
    return {k: v for k, v in GOOD.items() if k != member}


@pytest.mark.parametrize("name, files, tag, problems", [
    pytest.param(NAME, GOOD, None, [], id="exact contents"),
    pytest.param(ABI3T, ABI3T_GOOD, None, [], id="the abi3t build"),
    pytest.param(NAME.replace("manylinux_2_34_x86_64", "win_amd64"), WINDOWS, None, [],
                 id="Windows"),
    pytest.param(ABI3T.replace("manylinux_2_34_x86_64", "win_amd64"), WINDOWS, None, [],
                 id="Windows, the abi3t build"),
    pytest.param(NAME.replace("cp312-abi3", "cp315-cp315"), ABI3T_GOOD, "cp315-abi3t", [],
                 id="the abi3t build from a GIL-enabled CPython, checked as abi3t"),
    pytest.param(NAME.replace("cp312-abi3", "cp312-cp312"), GOOD, None, [TAGS], id="not abi3"),
    pytest.param(NAME.replace("cp312-abi3", "cp315-abi3.abi3t"), GOOD, None, [TAGS],
                 id="abi3 and abi3t in one"),
    pytest.param(NAME, ABI3T_GOOD, None,
                 ["missing: ['kavri.abi3.so']", "unexpected files: ['kavri.abi3t.so']"],
                 id="the abi3t module under the abi3 tag"),
    pytest.param(ABI3T, GOOD, None,
                 ["missing: ['kavri.abi3t.so']", "unexpected files: ['kavri.abi3.so']"],
                 id="the abi3 module under the abi3t tag"),
    pytest.param(NAME, without("kavri-stubs/__init__.pyi"), None,
                 ["missing: ['kavri-stubs/__init__.pyi']"], id="no stub package"),
    pytest.param(NAME, without("kavri_handler_api/include/handler_api.h"), None,
                 ["missing: ['kavri_handler_api/include/handler_api.h']"], id="no header"),
    pytest.param(NAME, {**GOOD, "kavri.pyi": STUB}, None,
                 ["unexpected files: ['kavri.pyi']"], id="a second stub beside the module"),
    pytest.param(NAME, {**GOOD, "kavri.pyd": b"MZ"}, None,
                 ["unexpected files: ['kavri.pyd']"], id="two modules"),
    pytest.param(NAME, {**GOOD, "kavri_handler_api/include/extra.h": b""}, None,
                 ["unexpected files: ['kavri_handler_api/include/extra.h']"], id="an extra header"),
    pytest.param(NAME, {**GOOD, "kavri.data/headers/handler_api.h": b""}, None,
                 ["unexpected files: ['kavri.data/headers/handler_api.h']"], id="a headers directory"),
])
def test_check_wheel(tmp_path, name, files, tag, problems):
    wheel = tmp_path / name
    with zipfile.ZipFile(wheel, "w") as archive:
        for member, data in files.items():
            archive.writestr(member, data)
    assert check_wheel.problems(wheel, tag) == problems
