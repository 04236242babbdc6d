#!/usr/bin/python3
"""Run with Debian's /usr/bin/python3, where python3-prometheus-client installs.

Parses a Prometheus text exposition with the official client library's parser and prints
one sample per line as: name TAB labels as sorted JSON TAB value. Exits 1 on a parse error."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                print(f"{s.name}\t{json.dumps(s.labels, sort_keys=True, ensure_ascii=False)}\t{s.value!r}")
    except Exception as e:  # the parser raises ValueError and others for malformed text
        print(f"parse error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
