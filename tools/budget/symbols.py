"""Symbol names as the budget tools print them."""

def plain_name(demangled):
    """A demangled symbol without its parameter list and anonymous namespace."""
    name = demangled.replace("(anonymous namespace)::", "")
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        if name[i] == ")":
            depth += 1
        elif name[i] == "(":
            depth -= 1
            if depth == 0:
                return name[:i]
    return name
