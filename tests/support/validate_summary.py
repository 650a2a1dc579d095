#!/usr/bin/python3
"""Validates run summaries against the summary's JSON Schema: validate_summary.py SCHEMA FILE...

Exits 0 when every file validates; otherwise prints one line per problem and exits 1.
"""
import json
import sys

import jsonschema


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print("usage: validate_summary.py SCHEMA FILE...", file=sys.stderr)
        return 2
    with open(argv[0], encoding="utf-8") as handle:
        schema = json.load(handle)
    validator = jsonschema.Draft202012Validator(schema)
    status = 0
    for path in argv[1:]:
        try:
            with open(path, encoding="utf-8") as handle:
                doc = json.load(handle)
        except (OSError, ValueError) as e:
            print(f"{path}: {e}")
            status = 1
            continue
        for error in validator.iter_errors(doc):
            where = "/".join(str(p) for p in error.absolute_path)
            print(f"{path}: {where}: {error.message}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
