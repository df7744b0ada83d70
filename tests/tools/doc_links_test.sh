#!/bin/sh
# The README's and docs/'s relative links, and the paths of its layout,
# all resolve; and the check finds a broken one of each kind in a small
# tree of its own, while what only looks like a link (in code) or points
# off-site is left alone.
#
#   doc_links_test.sh <repository>
set -u
repo=$1
check="$(dirname "$0")/doc_links.py"
failed=0

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/docs/more" "$tree/src"
: >"$tree/src/main.c"
cat >"$tree/README.md" <<'EOF'
# Top

[fine](docs/page.md) [fine, a folder](src/) ![fine](docs/pic.png)
[fine anchor](docs/page.md#every-call-decoded---trace)
[gone](docs/missing.md)
[bad anchor](docs/page.md#no-such-heading)
[away](../elsewhere.md)
[off-site](https://example.org/x.md) [mail](mailto:a@b.c)
`[in code](nowhere.md)`
[defined]: src/gone.c

```
[in a fence](nowhere.md)
```

## Layout

| Path | What |
|---|---|
| `src/`, `docs/<page>.md` | there |
| `src/<file>.h` | no header |
| `gone/` | `src/gone.c` is the second column's |
EOF
: >"$tree/docs/pic.png"
cat >"$tree/docs/page.md" <<'EOF'
# Page

## Every call, decoded: `--trace`

## Twice
## Twice

[up](../src/main.c) [own](#twice-1) [own, missing](#twice-2)
[deeper](more/deep.md#the-end)
EOF
cat >"$tree/docs/more/deep.md" <<'EOF'
### The end
[back](../../README.md#top) [wrong way](../README.md)
EOF

want='README.md:5: docs/missing.md: no such file
README.md:6: docs/page.md#no-such-heading: no heading #no-such-heading in docs/page.md
README.md:7: ../elsewhere.md: outside the repository
README.md:10: src/gone.c: no such file
docs/more/deep.md:2: ../README.md: no such file
docs/page.md:8: #twice-2: no heading #twice-2 in docs/page.md
README.md:21: the layout names src/<file>.h, which is not there
README.md:22: the layout names gone/, which is not there'
got=$("$check" "$tree")
status=$?
if [ $status = 1 ] && [ "$(printf '%s\n' "$got" | sort)" = "$(printf '%s\n' "$want" | sort)" ]; then
	echo "ok   the check finds exactly the broken links of its fixture"
else
	echo "FAIL the fixture: status $status (want 1), found:"
	printf '%s\n' "$got"
	failed=1
fi

if got=$("$check" "$repo"); then
	echo "ok   every relative link of the README and docs/, and every path of the layout, resolves"
else
	echo "FAIL broken links:"
	printf '%s\n' "$got"
	failed=1
fi
exit $failed
