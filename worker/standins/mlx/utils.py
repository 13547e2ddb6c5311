"""Stand-in for `mlx.utils`: flattening and rebuilding nested parameter trees."""


def tree_flatten(tree, prefix="", is_leaf=None):
    """[("a.b.0.c", leaf), ...] of nested dicts and lists."""
    if is_leaf is not None and is_leaf(tree):
        return [(prefix[1:], tree)]
    if isinstance(tree, (list, tuple)):
        items = enumerate(tree)
    elif isinstance(tree, dict):
        items = tree.items()
    else:
        return [(prefix[1:], tree)]
    flat = []
    for key, value in items:
        flat.extend(tree_flatten(value, f"{prefix}.{key}", is_leaf))
    return flat


def _rebuild(node):
    if not isinstance(node, dict):
        return node
    node = {key: _rebuild(value) for key, value in node.items()}
    if node and all(key.isdigit() for key in node):
        return [node[str(index)] for index in range(len(node))]
    return node


def tree_unflatten(items):
    root = {}
    for name, value in items:
        parts = name.split(".")
        node = root
        for part in parts[:-1]:
            node = node.setdefault(part, {})
        node[parts[-1]] = value
    return _rebuild(root)


def tree_map(function, tree, *rest, is_leaf=None):
    if is_leaf is not None and is_leaf(tree):
        return function(tree, *rest)
    if isinstance(tree, (list, tuple)):
        return type(tree)(tree_map(function, item, *[r[i] for r in rest], is_leaf=is_leaf)
                          for i, item in enumerate(tree))
    if isinstance(tree, dict):
        return {key: tree_map(function, value, *[r[key] for r in rest], is_leaf=is_leaf)
                for key, value in tree.items()}
    return function(tree, *rest)
