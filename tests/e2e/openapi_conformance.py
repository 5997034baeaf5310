#!/usr/bin/python3
"""Checks answers of the running server against its OpenAPI document.

    openapi_conformance.py DOCUMENT ANSWERS

ANSWERS is a JSON list of the exchanges a test drove, each an object with
"name" (what was tried), "method", "path" (the document's path of the
route), "status", "headers" (lower-case name -> list of values) and "body".
Each answer must be documented (a response may be a reference to one of
components/responses): the operation (served by this process), the
status, the media type of its Content-Type among the documented ones, a JSON
body valid under the documented schema (python3-jsonschema), where every
object that lists its properties holds no others; every header the response
marks required must be present, and Set-Cookie, Location and Retry-After
must be documented where they are sent. Every operation served by the
process must have been driven to a success or redirect answer. Prints one
line per mismatch and exits with 1 when there is any.
"""
import copy
import json
import sys

import jsonschema

CHECKED_HEADERS = ("set-cookie", "location", "retry-after")


def strict(node):
    """The schema with additionalProperties false wherever properties are listed and nothing else is said."""
    if isinstance(node, dict):
        out = {key: strict(value) for key, value in node.items()}
        if "properties" in out and "additionalProperties" not in out:
            out["additionalProperties"] = False
        return out
    if isinstance(node, list):
        return [strict(value) for value in node]
    return node


def media_type(headers):
    values = headers.get("content-type", [])
    return values[0].split(";")[0].strip().lower() if values else None


def check(document, answer, components):
    """The mismatches of one answer."""
    where = f'{answer["name"]}: {answer["method"].upper()} {answer["path"]} -> {answer["status"]}'
    operation = document["paths"].get(answer["path"], {}).get(answer["method"])
    if operation is None:
        return [f"{where}: the operation is not documented"]
    if operation.get("x-served") is False:
        return [f"{where}: the operation is marked as not served"]
    response = operation["responses"].get(str(answer["status"]))
    if response is None:
        return [f"{where}: status not documented (documented: {', '.join(operation['responses'])})"]
    if "$ref" in response:
        response = document["components"]["responses"][response["$ref"].rsplit("/", 1)[1]]
    problems = []
    headers = answer["headers"]
    documented_headers = {name.lower(): declared for name, declared in response.get("headers", {}).items()}
    for name, declared in documented_headers.items():
        if declared.get("required") and name not in headers:
            problems.append(f"{where}: required header {name} is missing")
    for name in CHECKED_HEADERS:
        if name in headers and name not in documented_headers:
            problems.append(f"{where}: header {name} is sent but not documented")
    content = response.get("content")
    if not content:
        if answer["body"]:
            problems.append(f"{where}: a body is sent but none is documented")
        return problems
    kind = media_type(headers)
    if kind not in content:
        return problems + [f"{where}: content type {kind} not documented (documented: {', '.join(content)})"]
    if kind != "application/json":
        return problems
    try:
        body = json.loads(answer["body"])
    except ValueError as err:
        return problems + [f"{where}: the body is not JSON ({err})"]
    schema = content[kind].get("schema")
    if schema is None:
        return problems + [f"{where}: no schema for {kind}"]
    validator = jsonschema.Draft7Validator({"allOf": [strict(schema)], "components": components})
    for error in validator.iter_errors(body):
        path = "/".join(str(p) for p in error.absolute_path)
        problems.append(f"{where}: body at /{path}: {error.message}")
    return problems


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        document = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        answers = json.load(f)
    components = strict(copy.deepcopy(document.get("components", {})))
    problems = []
    for answer in answers:
        problems += check(document, answer, components)
    for path, operations in document["paths"].items():
        for method, operation in operations.items():
            if operation.get("x-served") is False:
                continue
            if not any(a["path"] == path and a["method"] == method and 200 <= a["status"] < 400 for a in answers):
                problems.append(f"{method.upper()} {path}: never driven to a success or redirect answer")
    for problem in problems:
        print(problem)
    print(f"{len(answers)} answers checked, {len(problems)} mismatches")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
