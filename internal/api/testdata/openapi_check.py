#!/usr/bin/python3
"""What the linters let through in an API document, checked over the whole of it:

  - every "$ref" resolves within the document;
  - every "default" is a value its own schema takes (its type, its valid values, its
    bounds);
  - every example (a parameter's, a media type's, each of an "examples" map's, and
    a schema's own) is a value the schema it belongs to takes;
  - no schema gives a "type" beside an "anyOf" or a "oneOf" (client generators read
    the one or the other, and one of them writes a member with no type at all).

Usage: openapi_check.py DOCUMENT.json. Prints one line per fault and exits 1 when
there is one; prints "document holds: N references, N defaults, N examples" and exits
0 otherwise.
"""
import json
import sys

import jsonschema


def pointer(path):
    return "/" + "/".join(str(p).replace("~", "~0").replace("/", "~1") for p in path)


def resolve(doc, ref):
    """The node `ref` names within the document; KeyError/IndexError when none."""
    if not ref.startswith("#"):
        raise KeyError(ref)
    node = doc
    for part in ref[1:].split("/")[1:] if ref != "#" else []:
        part = part.replace("~1", "/").replace("~0", "~")
        node = node[int(part)] if isinstance(node, list) else node[part]
    return node


class Checker:
    def __init__(self, doc):
        self.doc = doc
        self.faults = []
        self.counts = {"references": 0, "defaults": 0, "examples": 0}

    def fault(self, path, what):
        self.faults.append("%s: %s" % (pointer(path), what))

    def validate(self, path, what, value, schema):
        if not isinstance(schema, dict):
            return
        validator = jsonschema.Draft202012Validator(
            schema, resolver=jsonschema.RefResolver("", self.doc),
            format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)
        try:
            errors = sorted(validator.iter_errors(value), key=lambda e: list(e.absolute_path))
        except (jsonschema.exceptions.RefResolutionError, KeyError):
            return  # the reference fault is reported where the $ref is
        if errors:
            e = errors[0]
            at = "/".join(str(p) for p in e.absolute_path)
            self.fault(path, "%s %s does not fit its schema%s: %s" % (
                what, json.dumps(value)[:120], " at " + at if at else "", e.message[:200]))

    def walk(self, node, path):
        if isinstance(node, list):
            for i, v in enumerate(node):
                self.walk(v, path + [i])
            return
        if not isinstance(node, dict):
            return
        ref = node.get("$ref")
        if isinstance(ref, str):
            self.counts["references"] += 1
            try:
                resolve(self.doc, ref)
            except (KeyError, IndexError, ValueError, TypeError):
                self.fault(path, "$ref %r resolves to nothing in the document" % ref)
        for key, value in node.items():
            if key in ("example", "examples", "default", "enum", "const"):
                continue  # values, not document structure
            self.walk(value, path + [key])
        in_properties = len(path) >= 1 and path[-1] == "properties"
        if in_properties:
            return  # a map of names to schemas: its keys are names, not keywords
        if isinstance(node.get("type"), (str, list)):
            for mixed in ("anyOf", "oneOf"):
                if isinstance(node.get(mixed), list):
                    self.fault(path, "a schema gives both \"type\" and \"%s\"; type each branch instead" % mixed)
        # A schema's own default and examples, against the schema without them.
        looks_like_schema = any(k in node for k in ("type", "enum", "minimum", "maximum", "properties", "items",
                                                   "allOf", "anyOf", "oneOf", "pattern", "format"))
        if looks_like_schema and "in" not in node:
            bare = {k: v for k, v in node.items() if k not in ("default", "example", "examples")}
            if "default" in node:
                self.counts["defaults"] += 1
                self.validate(path + ["default"], "the default", node["default"], bare)
            if "example" in node:
                self.counts["examples"] += 1
                self.validate(path + ["example"], "the example", node["example"], bare)
            if isinstance(node.get("examples"), list):
                for i, v in enumerate(node["examples"]):
                    self.counts["examples"] += 1
                    self.validate(path + ["examples", i], "the example", v, bare)
        # A parameter's or a media type's example, against its schema.
        if "schema" in node and isinstance(node["schema"], dict):
            if "example" in node:
                self.counts["examples"] += 1
                self.validate(path + ["example"], "the example", node["example"], node["schema"])
            if isinstance(node.get("examples"), dict):
                for name, ex in node["examples"].items():
                    ex = self.follow(ex)
                    if isinstance(ex, dict) and "value" in ex:
                        self.counts["examples"] += 1
                        self.validate(path + ["examples", name, "value"], "the example", ex["value"], node["schema"])

    def follow(self, node):
        for _ in range(20):
            if not (isinstance(node, dict) and isinstance(node.get("$ref"), str)):
                return node
            try:
                node = resolve(self.doc, node["$ref"])
            except (KeyError, IndexError, ValueError, TypeError):
                return None
        return node


def check(doc):
    c = Checker(doc)
    c.walk(doc, [])
    return c


def main():
    with open(sys.argv[1]) as f:
        doc = json.load(f)
    c = check(doc)
    for f in c.faults:
        print(f)
    if c.faults:
        print("%d faults" % len(c.faults))
        sys.exit(1)
    print("document holds: %(references)d references, %(defaults)d defaults, %(examples)d examples" % c.counts)


if __name__ == "__main__":
    main()
