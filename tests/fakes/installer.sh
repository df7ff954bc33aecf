#!/bin/sh
# The stand-in for the maker's installer: silent with "/S", it replaces the
# program copy that TESSARY_FAKE_TARGET names and exits 0.
[ "$1" = /S ] || exit 2
printf '#!/bin/sh\necho "vellumark-tessary 9.9.9"\n' >"$TESSARY_FAKE_TARGET.part" || exit 1
chmod 755 "$TESSARY_FAKE_TARGET.part" && mv -f "$TESSARY_FAKE_TARGET.part" "$TESSARY_FAKE_TARGET"
