#!/usr/bin/env bash
# Generates a TypeScript client from the document a running api serves and runs the
# day-one jobs through it (client.ts): the types by openapi-typescript, a type check of
# the program against them (tsc --noEmit), then the program compiled and run by node.
# The npm packages are those of this directory's lock, as scripts/deps installs them
# (npm ci); nothing is fetched here.
#
# Usage: run.sh WORK_DIR   with CLIENT_BASE, CLIENT_ADMIN_PASSWORD and CLIENT_DB_URL set
# (client.ts). Ends with "client passed" when every step and check held.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=${1:?work directory}
modules=$here/node_modules

if ! cmp -s "$here/package-lock.json" "$modules/.installed-lock.json"; then
  echo "FAIL: the packages of $here/package-lock.json are not installed (scripts/deps runs npm ci there)"
  exit 1
fi
rm -rf "$work" && mkdir -p "$work"
cp "$here/client.ts" "$here/tsconfig.json" "$here/package.json" "$work/"
ln -s "$modules" "$work/node_modules"

export CLIENT_DOCUMENT=$work/openapi.json
curl -sS --fail-with-body -o "$CLIENT_DOCUMENT" "$CLIENT_BASE/api-reference/openapi.json" ||
  { echo "FAIL: the api did not serve its document"; exit 1; }
(cd "$work" && "$modules/.bin/openapi-typescript" openapi.json -o api.d.ts) >"$work/generate.log" 2>&1 ||
  { echo "FAIL: openapi-typescript could not generate the client's types:"; cat "$work/generate.log"; exit 1; }
echo "ok: generated $(grep -c . "$work/api.d.ts") lines of types from the served document"
(cd "$work" && "$modules/.bin/tsc" --noEmit -p tsconfig.json) ||
  { echo "FAIL: client.ts does not type-check against the generated types"; exit 1; }
echo "ok: client.ts type-checks against the generated types"
(cd "$work" && "$modules/.bin/tsc" -p tsconfig.json) || { echo "FAIL: tsc could not compile client.ts"; exit 1; }
node "$work/out/client.js"
