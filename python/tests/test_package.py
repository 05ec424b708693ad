"""What the package shows of itself: its stubs, docstrings and version."""

import ast
import os
import pydoc

import cdfarchive

STUB = os.path.join(os.path.dirname(cdfarchive.__file__), "__init__.pyi")


def stub_names():
    tree = ast.parse(open(STUB).read())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            top.add(node.name)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name for n in node.body
                                  if isinstance(n, (ast.FunctionDef, ast.AnnAssign))
                                  and not isinstance(n, ast.AnnAssign)} | {
                n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
    return top, members


def test_stubs_cover_the_package():
    top, members = stub_names()
    assert set(cdfarchive.__all__) <= top
    assert os.path.exists(os.path.join(os.path.dirname(STUB), "py.typed"))
    for cls in (cdfarchive.Archive, cdfarchive.Entry, cdfarchive.EntryReader,
                cdfarchive.Change):
        public = {n for n in dir(cls) if not n.startswith("_")} - set(dir(object))
        if cls is cdfarchive.EntryReader:
            public -= set(dir(__import__("io").RawIOBase))
            public |= {"read", "readinto", "seek", "tell", "readall"}
        assert public <= members[cls.__name__], cls
    assert {s.name for s in cdfarchive.Status} == members["Status"]


def test_help_shows_the_docstrings():
    text = pydoc.render_doc(cdfarchive, renderer=pydoc.plaintext)
    for words in ("Read, extract, create and change CDF archives",
                  "extract_all(self, folder='.', replace=True, *, threads=None, check=True)",
                  "The first entry in directory order whose name equals",
                  "The name as text: its bytes where they are UTF-8",
                  "class NotSound", "def create" if False else "create(path, sources, replace=False)"):
        assert words in text, words
    assert cdfarchive.__version__ == cdfarchive.library_version() == "1.0.0"
