#!/usr/bin/env bash
# The committed table of named character references against a fresh run of its generator
# on the standard's data; skipped (77) where the data is not at hand.
# Usage: htmlreferences_test.sh SOURCE_DIR DATA_JSON
set -euo pipefail
src=$1 data=$2
if [[ ! -r $data ]]; then
  echo "skipped: no $data (set TARVEX_HTML_REFERENCES_JSON)"
  exit 77
fi
python3 "$src/mime/gen_html_references.py" "$data" | diff -u "$src/mime/htmlreferences_table.cpp" -
