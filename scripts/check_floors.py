#!/usr/bin/env python3
"""Checks that every source file includes headers of its own folder and of
lower floors only (the order is in docs/modules.md), and that no modules
include each other in a circle (a module is a header with its .cpp).

Record-only headers (*_t.h) may be included from anywhere. Prints each include that breaks the order and each circle, and
exits 1 if there is any.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Floor of each folder, from the ground up. Folders of one floor never
# include each other.
FLOORS = {
    'util': 0,
    'log': 1,
    'config': 2,
    'net': 3,
    'cache': 4,
    'http': 5,
    'policy': 6,
    'auth': 7, 'scan': 7, 'categories': 7, 'icap': 7,
    'web': 8, 'prefetch': 8,
    'main': 9,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    parts = path.relative_to(ROOT).parts
    if parts[0] == 'modules':
        return parts[1]
    return parts[1]


def module(path):
    return str(path.relative_to(ROOT)).rsplit('.', 1)[0]


def circles(arrows):
    """Groups of modules that include each other (Tarjan's strongly
    connected components of more than one module)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in arrows.get(node, ()):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for node in sorted(arrows):
        if node not in index:
            visit(node)
    return found


def check():
    faults = []
    arrows = {}
    sources = [p for top in ('src', 'modules') for p in (ROOT / top).rglob('*')
               if p.suffix in ('.h', '.cpp')]
    for path in sorted(sources):
        own = folder_of(path)
        if own not in FLOORS:
            faults.append(f'{path.relative_to(ROOT)}: folder "{own}" has no floor')
            continue
        for name in INCLUDE.findall(path.read_text()):
            for top in ('src', 'modules'):
                included = ROOT / top / name
                if included.exists() and module(included) != module(path):
                    arrows.setdefault(module(path), set()).add(module(included))
            where = f'{path.relative_to(ROOT)}: includes "{name}"'
            if '/' not in name:
                faults.append(f'{where} without its folder')
                continue
            target = name.split('/')[0]
            if target not in FLOORS:
                faults.append(f'{where}, a folder with no floor')
            elif name.endswith('_t.h') or target == own:
                continue
            elif FLOORS[target] >= FLOORS[own]:
                faults.append(f'{where} from a floor that is not below "{own}"')
    for group in circles(arrows):
        faults.append('modules include each other in a circle: ' + ' -> '.join(group))
    return faults


if __name__ == '__main__':
    faults = check()
    for line in faults:
        print(line)
    if faults:
        print(f'{len(faults)} fault(s) in the floor order of docs/modules.md')
        sys.exit(1)
    print('every include keeps the floor order; no circles')
