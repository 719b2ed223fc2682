#!/usr/bin/env bash
# Lays out a web server document root for the settings page:
#
#   web/make-docroot.sh DESTDIR [TETHRA_CGI]
#
#   DESTDIR/module/tethra/cgi/     index.cgi, set.cgi, manifest.appcache.cgi
#                                  (links to TETHRA_CGI, when it is given)
#   DESTDIR/module/tethra/css/     vendri_v2.css
#   DESTDIR/module/tethra/js/      formpost.js
#   DESTDIR/module/tethra/lib/     jquery, jquery-validation, modernizr
#
# The pages use relative URLs ("../css/...", "../lib/...") from the CGI
# directory; the manifest names the same files as "/module/tethra/lib/...".
# jQuery and the sources of jQuery Validation come from the pinned npm
# packages in web/ (installed with npm ci when missing).
set -euo pipefail

dest=${1:?usage: make-docroot.sh DESTDIR [TETHRA_CGI]}
cgi=${2:-}
web=$(cd "$(dirname "$0")" && pwd)
modules=$web/node_modules

if [ ! -f "$modules/jquery/package.json" ] || [ ! -f "$modules/jquery-validation/package.json" ]; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi

root=$dest/module/tethra
mkdir -p "$root/cgi" "$root/css" "$root/js" \
  "$root/lib/jquery/1.11.1" "$root/lib/jquery-validation/1.13.1" "$root/lib/modernizr/2.8.3"

cp "$web/static/css/vendri_v2.css" "$root/css/"
cp "$web/static/js/formpost.js" "$root/js/"
cp "$web/static/lib/modernizr/2.8.3/modernizr.custom.js" "$root/lib/modernizr/2.8.3/"
cp "$modules/jquery/dist/jquery.min.js" "$root/lib/jquery/1.11.1/"

# jQuery Validation 1.13.1 ships its sources only. Its own build concatenates
# them inside a module wrapper; the two files are built the same way here,
# unminified, under the names that the manifest gives them.
validation=$modules/jquery-validation
version=$(node -p "require('$validation/package.json').version")
[ "$version" = "1.13.1" ] || { echo "make-docroot: jquery-validation is $version, not 1.13.1" >&2; exit 1; }

wrap() {
  local define=$1
  shift
  printf '/*!\n * jQuery Validation Plugin v%s\n *\n * Released under the MIT license\n */\n' "$version"
  printf '(function( factory ) {\n\tif ( typeof define === "function" && define.amd ) {\n'
  printf '\t\tdefine( %s, factory );\n' "$define"
  printf '\t} else {\n\t\tfactory( jQuery );\n\t}\n}(function( $ ) {\n\n'
  cat "$@"
  printf '\n}));\n'
}

core=("$validation/src/core.js")
for f in "$validation"/src/*.js; do
  [ "$f" = "$validation/src/core.js" ] || core+=("$f")
done
additional=("$validation/src/additional/additional.js")
for f in "$validation"/src/additional/*.js; do
  [ "$f" = "$validation/src/additional/additional.js" ] || additional+=("$f")
done
wrap '["jquery"]' "${core[@]}" >"$root/lib/jquery-validation/1.13.1/jquery.validate.min.js"
wrap '["jquery", "./jquery.validate"]' "${additional[@]}" \
  >"$root/lib/jquery-validation/1.13.1/additional-methods.min.js"

if [ -n "$cgi" ]; then
  cgi=$(cd "$(dirname "$cgi")" && pwd)/$(basename "$cgi")
  for name in index.cgi set.cgi manifest.appcache.cgi; do
    ln -sfn "$cgi" "$root/cgi/$name"
  done
fi
echo "make-docroot: document root at $dest (page: /module/tethra/cgi/index.cgi)"
