"""Configuration documents for the proxy, built from the schema
etc/section.xml: every field gets its schema default unless a test gives it.

  entry("access", "allow", iprange="10.1.2.3")   one entry of a subsection
  section("access", entry(...), allowfirst=True) a section: globals + entries
  document(section(...), ...)                    a whole configuration
"""
import functools
import os
import pathlib
from xml.etree import ElementTree
from xml.sax.saxutils import escape

ETC = pathlib.Path(os.environ.get("QUILLVANE_ETC", pathlib.Path(__file__).resolve().parents[3] / "etc"))


@functools.cache
def _schema():
    return ElementTree.parse(ETC / "section.xml").getroot()


def _ordered(parent):
    return sorted(parent, key=lambda f: int(f.get("n")))


def _given(values):
    # Python-unfriendly names carry a trailing underscore (file_, type_).
    return {name.rstrip("_"): value for name, value in values.items()}


def _field_elements(fields, given):
    parts = []
    for field in fields:
        value = given.get(field.tag, field.findtext("value") or "")
        if isinstance(value, bool):
            value = "true" if value else "false"
        optional = (field.findtext("optional") or "").lower() == "true"
        active = f' active="{"true" if field.tag in given else "false"}"' if optional else ""
        parts.append(f"<{field.tag}{active}>{escape(str(value))}</{field.tag}>")
    return "".join(parts)


def section_globals(name, /, **values):
    """The global fields of section `name` as XML elements: the schema
    default unless given as a keyword."""
    node = _schema().find(name)
    fields = node.find("global")
    return _field_elements(_ordered(fields), _given(values)) if fields is not None else ""


def entry(name, subsection, /, **values):
    """One entry of `subsection` of section `name` as XML, with every field of
    its template: the schema default unless given as a keyword. An optional
    field is active exactly when it is given."""
    node = _schema().find(name)
    template = node.find(f"subsection/{subsection}/template").text
    fields = _ordered(node.find(f"template/{template}"))
    return f"<{subsection}>{_field_elements(fields, _given(values))}</{subsection}>"


def section(name, /, *entries, **globals_):
    """Section `name`: its global fields (schema defaults unless given) and
    the entries, in order."""
    return f"<{name}>" + section_globals(name, **globals_) + "".join(entries) + f"</{name}>"


def document(*sections):
    """A whole configuration file holding `sections`."""
    return "<quillvane>\n" + "\n".join(sections) + "\n</quillvane>\n"


def general_section(globals_=None, **rule):
    """The "general" section with its schema defaults and one rule for every
    request: the shipped configuration's values, changed by `rule`; its
    global fields are the schema's unless `globals_` names them."""
    values = dict(comment="Every request", ctimeout="60", timeout="60", keeptimeout="60",
                  maxdbuffer="4M", maxubuffer="1M", bufferwait="0", cportrange="",
                  encodemime="^text/", compressout=False, compressin="auto",
                  xforwardedfor=False, via=True)
    values.update(rule)
    return section("general", entry("general", "rule", **values), **(globals_ or {}))


def default_config():
    """The configuration of a proxy started without one: the schema defaults
    and one general rule with the ordinary values of the shipped
    configuration (a rule-less general section buffers nothing, adds no Via
    and removes Accept-Encoding)."""
    return document(general_section())


FORWARD_TYPES = {"http": 0, "socks4": 1, "socks5": 2, "connect": 3}


def forward_section(port, kind, user="", password="", protocols=7, comment="test parent"):
    """The "forward" section with one rule that sends requests to the
    upstream proxy on 127.0.0.1:`port`; `kind` is a name of FORWARD_TYPES."""
    return section("forward", entry("forward", "rule", enabled=True, comment=comment,
                                    proxy="127.0.0.1", username=user, password=password,
                                    port=port, type=FORWARD_TYPES[kind], protocols=protocols),
                   enabled=True)
