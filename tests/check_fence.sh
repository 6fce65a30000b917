#!/bin/sh
# The layers' fence: a source of raster/ or common/ includes only headers of
# raster/ and common/ (by those names, so that the include tree the build
# gives them decides) and the system's. Lists every include that does not.
# check_fence.sh SOURCE_ROOT
cd "$1" || exit 2
found=$(grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' raster common |
        grep -v -E '#[[:space:]]*include[[:space:]]*"(raster|common)/[^".]+(/[^".]+)*\.h"')
if [ -n "$found" ]; then
  echo "includes that step over the fence between raster/ and app/:"
  echo "$found"
  exit 1
fi
echo "raster/ and common/ include only their own headers"
