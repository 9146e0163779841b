#!/usr/bin/env python3
"""Checks that every source file includes headers of its own folder and of
lower floors only (the order is in docs/modules.md).

Record-only headers (*_t.h) and a few service headers may be included from
anywhere. Prints each include that breaks the order and exits 1 if any does.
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
ANYWHERE = {'log/log.h', 'log/log_levels.h', 'util/fatal.h', 'util/clock.h', 'main/settings.h'}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    parts = path.relative_to(ROOT).parts
    if parts[0] == 'modules':
        return parts[1]
    return parts[1]


def check():
    faults = []
    sources = [p for top in ('src', 'modules') for p in (ROOT / top).rglob('*')
               if p.suffix in ('.h', '.cpp')]
    for path in sorted(sources):
        own = folder_of(path)
        if own not in FLOORS:
            faults.append(f'{path.relative_to(ROOT)}: folder "{own}" has no floor')
            continue
        for name in INCLUDE.findall(path.read_text()):
            where = f'{path.relative_to(ROOT)}: includes "{name}"'
            if '/' not in name:
                faults.append(f'{where} without its folder')
                continue
            target = name.split('/')[0]
            if target not in FLOORS:
                faults.append(f'{where}, a folder with no floor')
            elif name in ANYWHERE or name.endswith('_t.h') or target == own:
                continue
            elif FLOORS[target] >= FLOORS[own]:
                faults.append(f'{where} from a floor that is not below "{own}"')
    return faults


if __name__ == '__main__':
    faults = check()
    for line in faults:
        print(line)
    if faults:
        print(f'{len(faults)} include(s) break the floor order of docs/modules.md')
        sys.exit(1)
    print('every include keeps the floor order')
