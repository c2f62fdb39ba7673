#!/usr/bin/env python3
"""Renders every chat template in tests/jinja/data/templates over every conversation in
tests/jinja/data/conversations with the jinja2 package, the way model-hub chat templates are
rendered (sandboxed, trim_blocks, lstrip_blocks, loop controls, tojson keeping non-ASCII and key
order, raise_exception, strftime_now on a fixed clock), and writes the expected renders to
tests/jinja/data/expected/<template>/<conversation>.txt (or .error: "raised" or "render",
a newline, the message).

Usage: python render_templates.py   (needs jinja2 3.1)
"""
import datetime
import json
import pathlib

import jinja2
import jinja2.ext
from jinja2.sandbox import ImmutableSandboxedEnvironment

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "jinja" / "data"
FIXED_CLOCK = 1_767_225_600 + 3 * 86_400 + 45_296  # what the C++ test sets


def make_environment():
    env = ImmutableSandboxedEnvironment(
        trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols])

    def tojson(x, indent=None, separators=None, sort_keys=False, ensure_ascii=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators,
                          sort_keys=sort_keys)

    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def strftime_now(fmt):
        return datetime.datetime.fromtimestamp(FIXED_CLOCK).strftime(fmt)

    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


def main():
    env = make_environment()
    conversations = sorted((DATA / "conversations").glob("*.json"))
    for template_path in sorted((DATA / "templates").glob("*.jinja")):
        template = env.from_string(template_path.read_text(encoding="utf-8"))
        out_dir = DATA / "expected" / template_path.stem
        out_dir.mkdir(parents=True, exist_ok=True)
        for old in out_dir.iterdir():
            old.unlink()
        for conv_path in conversations:
            context = json.loads(conv_path.read_text(encoding="utf-8"))
            try:
                text = template.render(**context)
                (out_dir / (conv_path.stem + ".txt")).write_bytes(text.encode("utf-8"))
            except jinja2.exceptions.TemplateError as e:
                # raise_exception's message, which ours must carry too
                (out_dir / (conv_path.stem + ".error")).write_bytes(("raised\n" + str(e)).encode("utf-8"))
            except Exception as e:  # TypeError and the like: a render error for us
                (out_dir / (conv_path.stem + ".error")).write_bytes(("render\n" + str(e)).encode("utf-8"))
    print("rendered", len(conversations), "conversations")


if __name__ == "__main__":
    main()
