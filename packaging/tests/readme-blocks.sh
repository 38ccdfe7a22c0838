# shellcheck shell=bash
# The README's code blocks as the package tests run them (sourced).

# readme_block README TEXT: the fenced block whose first line starts with
# TEXT, without the indentation of its fence (a block inside a list item).
readme_block() {
  awk -v want="$2" '
    /^ *```/ {
      if (fenced) { fenced = 0; if (found) exit; next }
      fenced = 1; first = 1; match($0, /^ */); indent = RLENGTH; next
    }
    fenced {
      line = substr($0, indent + 1)
      if (first) { found = index(line, want) == 1; first = 0 }
      if (found) print line
    }' "$1"
}

# readme_args README TEXT: the words of the ARGS= line that holds TEXT.
readme_args() {
  sed -n "s/^ *ARGS=\"\\(.*$2.*\\)\"\$/\\1/p" "$1"
}
