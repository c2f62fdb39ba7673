#!/usr/bin/env python3
"""Renders the expression and statement snippets in tests/jinja/data/snippets.json with jinja2
(the chat-template environment of render_templates.py) and writes their renders, or the kind of
error they raise, to tests/jinja/data/snippets_expected.json."""
import json
import pathlib

import jinja2

from render_templates import DATA, make_environment


def main():
    env = make_environment()
    snippets = json.loads((DATA / "snippets.json").read_text(encoding="utf-8"))
    results = []
    for source, context in snippets:
        try:
            results.append({"output": env.from_string(source).render(**context)})
        except jinja2.exceptions.TemplateSyntaxError as e:
            results.append({"error": "syntax", "message": str(e)})
        except jinja2.exceptions.TemplateError as e:
            results.append({"error": type(e).__name__, "message": str(e)})
        except Exception as e:  # TypeError, ZeroDivisionError, ... : a render error for us
            results.append({"error": type(e).__name__, "message": str(e)})
    out = DATA / "snippets_expected.json"
    out.write_text(json.dumps(results, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    print("rendered", len(results), "snippets")


if __name__ == "__main__":
    main()
