"""The links between the README, the docs pages and the rest of the tree:
each relative link leads to a file of the repository, and a link into a
page to one of its headings, as GitHub makes their anchors."""

from __future__ import annotations

import re
import tomllib

import pytest
from support import REPO

PAGES = sorted([REPO / "README.md", *(REPO / "docs").glob("*.md"),
                REPO / "examples" / "host-package" / "README.md"])
LINK = re.compile(r"\]\(([^)\s]+)\)")
# What the sdist leaves out: in an unpacked sdist a link there leads nowhere.
OUTSIDE_SDIST = tuple(tomllib.loads((REPO / "pyproject.toml").read_text())
                      ["tool"]["scikit-build"]["sdist"]["exclude"])
FENCE = re.compile(r"^```.*?^```|<!--.*?-->", re.S | re.M)


def anchors(page) -> set[str]:
    """GitHub's anchor of each heading: lower case, punctuation but `-` and
    `_` dropped, spaces made `-`."""
    found = set()
    for heading in re.findall(r"^#+ (.+)$", FENCE.sub("", page.read_text()), re.M):
        found.add(re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-"))
    return found


def links(page) -> list[str]:
    text = FENCE.sub("", page.read_text())
    return [target for target in LINK.findall(text)
            if not re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:", target)]


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(REPO)))
def test_every_relative_link_leads_somewhere(page):
    broken = []
    for target in links(page):
        path, _, anchor = target.partition("#")
        destination = (page.parent / path).resolve() if path else page
        in_tree = destination.is_relative_to(REPO)
        outside_sdist = in_tree and destination.relative_to(REPO).parts[0] in OUTSIDE_SDIST
        if not destination.exists() and not (outside_sdist and not (REPO / ".git").exists()):
            broken.append(f"{target}: no such file")
        elif anchor and destination.suffix == ".md" and anchor not in anchors(destination):
            broken.append(f"{target}: no such heading")
    assert not broken, broken
