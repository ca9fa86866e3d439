"""The fenced blocks of a Markdown file, as the docs' tests read them: a
block's language and its marker (the rest of the fence's info string) say
whether and how it is run."""

import re
from typing import NamedTuple

_FENCE = re.compile(r"^```(\w*)(?:[ \t]+([^\n]*))?\n(.*?)^```$",
                    re.MULTILINE | re.DOTALL)


class Fenced(NamedTuple):
    line: int       # of the opening fence, from 1
    language: str
    marker: str     # the info string after the language, stripped
    text: str


def fenced_blocks(path):
    """Every fenced block of the file, in reading order."""
    with open(path, encoding="utf-8") as file:
        text = file.read()
    return [Fenced(text.count("\n", 0, match.start()) + 1, match.group(1),
                   (match.group(2) or "").strip(), match.group(3))
            for match in _FENCE.finditer(text)]
