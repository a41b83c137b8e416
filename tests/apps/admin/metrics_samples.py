#!/usr/bin/python3
"""Fetches Prometheus text from the URL in argv[1], parses it with
prometheus_client's parser and prints what it found: a line
"# family NAME TYPE" per family, then one line per sample,
NAME{k="v",...} VALUE, labels sorted by name. Exit status 77 when
prometheus_client is not installed; a text the parser refuses fails."""
import sys
import urllib.request

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(77)

with urllib.request.urlopen(sys.argv[1], timeout=5) as answer:
    if not answer.headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"):
        sys.exit("unexpected Content-Type: %s" % answer.headers.get("Content-Type"))
    text = answer.read().decode()
for family in text_string_to_metric_families(text):
    print("# family %s %s" % (family.name, family.type))
    for s in family.samples:
        labels = ",".join('%s="%s"' % (k, s.labels[k]) for k in sorted(s.labels))
        print("%s{%s} %r" % (s.name, labels, float(s.value)))
