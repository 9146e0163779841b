#!/usr/bin/env python3
"""Checks the floor order of docs/modules.md: every source file includes
headers of its own folder and of lower floors only, and no modules include
each other in a circle (a module is a header with its .cpp).

With --strict it also refuses what the default run still lets through while
the cache and the request road are being reshaped: record-only headers
(*_t.h) of a higher floor, and a function declared in one folder and defined
in a higher one (an upward call that only the linker sees).

Prints each fault and exits 1 if there is any.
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

# Comments and literals, matched together so that "//" in a string is no
# comment; preprocessor lines with their continuations.
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
DIRECTIVE = re.compile(r'^[ \t]*#(?:[^\n]*\\\n)*[^\n]*', re.M)
NAMESPACE = re.compile(r'(?:inline\s+)?namespace(?:\s+[\w:]+)?|extern\s+""')
CALLED = re.compile(r'([A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*)\s*\($')
NOT_FUNCTIONS = {'if', 'for', 'while', 'switch', 'sizeof', 'decltype', 'alignas', 'operator'}


def top_level_statements(text):
    """(statement, has a body) pairs at namespace level: class and function
    bodies skipped, anonymous namespaces left out (their functions are the
    file's own)."""
    text = NOISE.sub(lambda m: '""' if m.group(0)[0] in '"\'' else ' ', text)
    text = DIRECTIVE.sub(' ', text)
    found, start, parens, namespaces, index = [], 0, 0, [], 0
    while index < len(text):
        c = text[index]
        if c in '()':
            parens += 1 if c == '(' else -1
        elif parens:
            pass  # braces of default arguments and initialisers
        elif c == '{':
            head = text[start:index].strip()
            if NAMESPACE.fullmatch(head):
                namespaces.append(head in ('namespace', 'inline namespace'))
            else:
                if not any(namespaces):
                    found.append((head, True))
                level = 1
                while level and index + 1 < len(text):
                    index += 1
                    level += {'{': 1, '}': -1}.get(text[index], 0)
            start = index + 1
        elif c == '}':
            if namespaces:
                namespaces.pop()
            start = index + 1
        elif c == ';':
            if not any(namespaces):
                found.append((text[start:index].strip(), False))
            start = index + 1
        index += 1
    return found


def function_name(statement):
    """The name of the free function a statement declares or defines, or
    None (types, variables, methods defined out of their class)."""
    if re.match(r'(using|typedef|template|static_assert|class|struct|enum|union|friend|static)\b',
                statement):
        return None
    head = statement[:statement.find('(') + 1] if '(' in statement else ''
    called = CALLED.search(head)
    if not called or '=' in head or '::' in called.group(1) or called.group(1) in NOT_FUNCTIONS:
        return None
    if not re.search(r'[\w>*&]\s*[*&]*\s*$', head[:called.start()]):
        return None  # no return type: a macro's use
    return called.group(1)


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


def check(strict=False):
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
            elif target == own or (name.endswith('_t.h') and not strict):
                continue
            elif FLOORS[target] >= FLOORS[own]:
                faults.append(f'{where} from a floor that is not below "{own}"')
    for group in circles(arrows):
        faults.append('modules include each other in a circle: ' + ' -> '.join(group))
    if strict:
        faults += upward_definitions(sources)
    return faults


def upward_definitions(sources):
    """Free functions declared in a header of one folder and defined only in
    a higher one."""
    declared, defined = {}, {}
    for path in sources:
        own = folder_of(path)
        if own not in FLOORS:
            continue
        for statement, has_body in top_level_statements(path.read_text()):
            name = function_name(statement)
            if not name:
                continue
            if path.suffix == '.h' and not has_body:
                declared.setdefault(name, set()).add((own, path))
            elif path.suffix == '.cpp' and has_body:
                defined.setdefault(name, set()).add((own, path))
    faults = []
    for name, declarations in sorted(declared.items()):
        homes = {folder for folder, _ in defined.get(name, ())}
        for folder, header in sorted(declarations):
            if folder in homes:
                continue
            for home, source in sorted(defined.get(name, ())):
                if FLOORS[home] > FLOORS[folder]:
                    faults.append(f'{source.relative_to(ROOT)}: defines {name}(), declared in '
                                  f'{header.relative_to(ROOT)} on a lower floor')
    return faults


if __name__ == '__main__':
    faults = check(strict='--strict' in sys.argv[1:])
    for line in faults:
        print(line)
    if faults:
        print(f'{len(faults)} fault(s) in the floor order of docs/modules.md')
        sys.exit(1)
    print('every include keeps the floor order; no circles')
