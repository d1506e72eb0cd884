#!/usr/bin/python3
"""Checks report files the way their readers do.

  validate_reports.py --sarif FILE --codequality FILE [--schemas DIR]

A SARIF file must validate against the OASIS SARIF 2.1.0 schema
(schemas/sarif-schema-2.1.0.json, JSON Schema draft-04). A GitLab Code Quality
file must be what GitLab's parser keeps whole: UTF-8 without a byte order mark,
one JSON array, every entry valid under GitLab's own CodeClimate schema
(schemas/codeclimate.json) and carrying the fields the merge-request widget
shows (description, check_name, fingerprint, one of GitLab's five severities,
a relative location.path and location.lines.begin from 1), each fingerprint
once (GitLab keeps only the last entry of a repeated one).

Prints one line per problem and exits 1 when there is any; exits 0 otherwise.
Needs Debian's python3-jsonschema.
"""

import argparse
import json
import os
import sys

import jsonschema

SEVERITIES = {"info", "minor", "major", "critical", "blocker"}


def load(path, problems):
    with open(path, "rb") as f:
        raw = f.read()
    if raw.startswith(b"\xef\xbb\xbf"):
        problems.append(f"{path}: starts with a byte order mark")
        raw = raw[3:]
    try:
        return json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        problems.append(f"{path}: not UTF-8 JSON: {e}")
        return None


def schema_errors(validator_class, schema, doc, where):
    validator = validator_class(schema)
    return [
        f"{where}: {'/'.join(str(p) for p in e.absolute_path) or '(top)'}: "
        f"{e.message}"
        for e in sorted(validator.iter_errors(doc), key=lambda e: list(e.path))
    ]


def check_sarif(path, schemas):
    problems = []
    doc = load(path, problems)
    if doc is None:
        return problems
    with open(os.path.join(schemas, "sarif-schema-2.1.0.json")) as f:
        schema = json.load(f)
    return problems + schema_errors(jsonschema.Draft4Validator, schema, doc, path)


def check_codequality(path, schemas):
    problems = []
    doc = load(path, problems)
    if doc is None:
        return problems
    if not isinstance(doc, list):
        return problems + [f"{path}: not a JSON array"]
    with open(os.path.join(schemas, "codeclimate.json")) as f:
        schema = json.load(f)
    seen = set()
    for i, entry in enumerate(doc):
        where = f"{path}[{i}]"
        problems += schema_errors(jsonschema.Draft7Validator, schema, entry, where)
        if not isinstance(entry, dict):
            continue
        for key in ("description", "check_name", "fingerprint"):
            if not isinstance(entry.get(key), str) or not entry[key]:
                problems.append(f"{where}: {key} is not a non-empty string")
        if entry.get("severity") not in SEVERITIES:
            problems.append(f"{where}: severity {entry.get('severity')!r} is not one of GitLab's")
        fp = entry.get("fingerprint")
        if isinstance(fp, str):
            if fp in seen:
                problems.append(f"{where}: fingerprint {fp} repeats an earlier entry")
            seen.add(fp)
        loc = entry.get("location")
        loc = loc if isinstance(loc, dict) else {}
        p = loc.get("path")
        if not isinstance(p, str) or not p or p.startswith("/"):
            problems.append(f"{where}: location.path {p!r} is not a relative path")
        lines = loc.get("lines")
        begin = lines.get("begin") if isinstance(lines, dict) else None
        if not isinstance(begin, int) or isinstance(begin, bool) or begin < 1:
            problems.append(f"{where}: location.lines.begin {begin!r} is not a line number")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sarif", action="append", default=[])
    parser.add_argument("--codequality", action="append", default=[])
    parser.add_argument(
        "--schemas", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "schemas")
    )
    args = parser.parse_args()
    problems = []
    for path in args.sarif:
        problems += check_sarif(path, args.schemas)
    for path in args.codequality:
        problems += check_codequality(path, args.schemas)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
