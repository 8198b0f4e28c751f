"""The lab's layers as netlab/README.md's table gives them: every import of
a netlab module, at the top of a file or inside a function, is from the
module's own layer or from one its row allows; and every module sits in a
layer the table names."""

import ast
import os
import re

import lab

NETLAB = os.path.join(lab.SOURCE, "netlab")
ROW = re.compile(r"^\|\s*(\w+)\s*\|[^|]*\|([^|]*)\|\s*$")


def table():
    """By layer, the layers it may import, from the README's rows."""
    allowed = {}
    with open(os.path.join(NETLAB, "README.md")) as f:
        for line in f:
            found = ROW.match(line)
            if found and found.group(1) != "layer":
                allowed[found.group(1)] = {word.strip() for word in found.group(2).split(",") if word.strip()}
    return allowed


def layer_of(path):
    """A module's layer: its folder under netlab/, or top for the package's own."""
    parts = os.path.relpath(path, NETLAB).split(os.sep)
    return parts[0] if len(parts) > 1 else "top"


def imported(path):
    """The netlab modules a file imports, as (line, dotted name)."""
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module and node.module.split(".")[0] == "netlab":
            if node.module == "netlab":
                yield from ((node.lineno, "netlab." + alias.name) for alias in node.names)
            else:
                yield node.lineno, node.module
        elif isinstance(node, ast.Import):
            yield from ((node.lineno, alias.name) for alias in node.names if alias.name.split(".")[0] == "netlab")


def target_layer(name, allowed):
    parts = name.split(".")
    return parts[1] if len(parts) > 1 and parts[1] in allowed else "top"


def modules():
    for folder, _, files in os.walk(NETLAB):
        yield from (os.path.join(folder, name) for name in sorted(files) if name.endswith(".py"))


def test_every_import_within_the_table():
    allowed = table()
    assert {"base", "verdict", "sim", "reach", "outputs", "screen", "top"} <= set(allowed), allowed
    wrong = []
    for path in modules():
        layer = layer_of(path)
        assert layer in allowed, "%s is in a folder the table does not name" % path
        for line, name in imported(path):
            target = target_layer(name, allowed)
            if target != layer and target not in allowed[layer] and "every layer" not in allowed[layer]:
                wrong.append("%s:%d imports %s (%s may not import %s)" % (
                    os.path.relpath(path, lab.SOURCE), line, name, layer, target))
    assert not wrong, "\n".join(wrong)


def test_the_check_sees_a_wrong_import():
    # A sibling's import and one from above, as they would be written.
    allowed = table()
    for layer, name in (("sim", "netlab.reach.ssh"), ("verdict", "netlab.screen.window"),
                        ("base", "netlab.verdict.count")):
        assert target_layer(name, allowed) not in allowed[layer] | {layer}, (layer, name)


if __name__ == "__main__":
    lab.main_all(globals())
