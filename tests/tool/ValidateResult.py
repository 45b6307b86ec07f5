"""Validates JSON documents against a JSON Schema: ValidateResult.py SCHEMA FILE...

Prints each violation and ends with 1 when there is one.
"""
import json
import sys

import jsonschema


def main():
    with open(sys.argv[1]) as schema_file:
        schema = json.load(schema_file)
    validator = jsonschema.Draft202012Validator(schema)
    validator.check_schema(schema)
    failed = False
    for path in sys.argv[2:]:
        with open(path) as document:
            for error in validator.iter_errors(json.load(document)):
                print(f"{path}: {'/'.join(map(str, error.absolute_path))}: {error.message}")
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
