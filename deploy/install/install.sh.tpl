#!/bin/sh
# Ombrix router installer for Linux and macOS.
#
#   curl -fsSL {{HUB_URL}}/downloads/install.sh | sh
#
# Downloads the router release for this machine from the hub, checks its SHA-256 against
# the hub's release manifest and installs it under your home directory; no root needed.
# The start script it writes talks to this hub and pins the hub's catalog public key, so
# the router accepts only catalogs signed by this hub from its very first sync.
#
# Environment: OMBRIX_HOME  install directory (default: $HOME/.ombrix)
set -eu

HUB_URL='{{HUB_URL}}'
PUBKEY='{{PUBKEY}}'
DEFAULT_VERSION='{{DEFAULT_VERSION}}'

say() { printf 'ombrix: %s\n' "$*"; }
die() {
    printf 'ombrix: %s\n' "$*" >&2
    exit 1
}

NL='
'
# True when the whole of $1 matches the extended regular expression $2 (one line only).
matches() {
    case $1 in *"$NL"*) return 1 ;; esac
    printf '%s\n' "$1" | grep -Eq "$2"
}

# Everything written into the start script is checked first, so it can be single-quoted.
matches "$HUB_URL" '^https?://[]A-Za-z0-9.:[-]+(/[A-Za-z0-9._~%/-]*)?$' ||
    die "the hub gave an unusable address: $HUB_URL"
if [ -n "$PUBKEY" ]; then
    matches "$PUBKEY" '^[0-9a-fA-F]{64}$' || die "the hub gave an unusable catalog public key"
fi

# Finds the first release for want_os/want_arch in the manifest (a JSON document) and prints
# the manifest's version, the file's name, sha256 and size, one per line. A small JSON
# tokenizer, so that no JSON tool is needed; keys are compared in lower case.
# shellcheck disable=SC2016 # an awk program, not shell text
manifest_pick='
function fileObject() {
    return depth == 3 && kind[1] == "{" && key[1] == "files" && kind[2] == "[" && kind[3] == "{"
}
function value(v) {
    if (depth == 1 && key[1] == "version") version = v
    if (fileObject()) field[key[3]] = v
}
{ text = text $0 "\n" }
END {
    n = length(text)
    i = 1
    if (substr(text, 1, 3) == "\357\273\277") i = 4
    depth = 0
    found = 0
    while (i <= n) {
        c = substr(text, i, 1)
        if (c == " " || c == "\t" || c == "\n" || c == "\r" || c == ":") { i++; continue }
        if (c == "{" || c == "[") {
            depth++
            kind[depth] = c
            key[depth] = ""
            wantkey[depth] = (c == "{")
            if (fileObject()) { field["os"] = ""; field["arch"] = ""; field["name"] = ""; field["sha256"] = ""; field["size"] = "" }
            i++
            continue
        }
        if (c == "}" || c == "]") {
            if (c == "}" && fileObject() && !found && field["os"] == want_os && field["arch"] == want_arch) {
                found = 1
                name = field["name"]; sum = field["sha256"]; size = field["size"]
            }
            if (depth > 0) depth--
            i++
            continue
        }
        if (c == ",") {
            if (depth > 0 && kind[depth] == "{") wantkey[depth] = 1
            i++
            continue
        }
        s = ""
        if (c == "\"") {
            i++
            while (i <= n) {
                c = substr(text, i, 1)
                if (c == "\\") { s = s substr(text, i, 2); i += 2; continue }
                if (c == "\"") break
                s = s c
                i++
            }
            i++
        } else {
            while (i <= n) {
                c = substr(text, i, 1)
                if (index("{}[],:\" \t\r\n", c) > 0) break
                s = s c
                i++
            }
        }
        if (depth > 0 && kind[depth] == "{" && wantkey[depth]) {
            key[depth] = tolower(s)
            wantkey[depth] = 0
        } else {
            value(s)
        }
    }
    if (found) printf "%s\n%s\n%s\n%s\n", version, name, sum, size
}'

# musl or glibc. musl's ldd names itself on --version (and exits non-zero); glibc's names
# GNU libc. The loader's file is the fallback for systems without ldd.
c_library() {
    if ldd --version 2>&1 | grep -qi musl; then
        echo musl
        return
    fi
    if ldd --version 2>&1 | grep -Eqi 'glibc|gnu libc'; then
        echo glibc
        return
    fi
    for f in /lib/ld-musl-*.so.1; do
        if [ -e "$f" ]; then
            echo musl
            return
        fi
    done
    echo glibc
}

# The whole installation is one function, called on the last line: a script cut short in
# transit (curl ... | sh) then does nothing at all.
install_ombrix() {
    case $(uname -s) in
    Linux) os=linux ;;
    Darwin) os=darwin ;;
    *) die "unsupported system $(uname -s); on Windows use install.ps1" ;;
    esac
    machine=$(uname -m)
    case $machine in
    x86_64 | amd64) arch=amd64 ;;
    aarch64 | arm64) arch=arm64 ;;
    armv6* | armv7*) arch=arm ;;
    i386 | i486 | i586 | i686) arch=386 ;;
    *) arch=$machine ;;
    esac
    # The Linux builds link glibc; on a musl system (Alpine and the like) they cannot start,
    # and saying so beats a "not found" from the loader.
    if [ "$os" = linux ] && [ "$(c_library)" = musl ]; then
        die "this machine's C library is musl (Alpine or similar): the Ombrix release for Linux needs glibc. Install it on a glibc distribution (Debian, Ubuntu, Fedora, openSUSE, ...) or in a glibc container"
    fi

    if command -v curl >/dev/null 2>&1; then
        fetch() { curl -fsSL --proto '=http,https' -o "$2" "$1"; }
    elif command -v wget >/dev/null 2>&1; then
        fetch() { wget -q -O "$2" "$1"; }
    else
        die "curl or wget is needed to download the release"
    fi

    if command -v sha256sum >/dev/null 2>&1; then
        sha256() { sha256sum "$1" | awk '{ print $1 }'; }
    elif command -v shasum >/dev/null 2>&1; then
        sha256() { shasum -a 256 "$1" | awk '{ print $1 }'; }
    elif command -v openssl >/dev/null 2>&1; then
        sha256() { openssl dgst -sha256 "$1" | awk '{ print $NF }'; }
    else
        die "sha256sum, shasum or openssl is needed to check the download"
    fi

    [ -n "${OMBRIX_HOME:-}" ] || [ -n "${HOME:-}" ] || die "HOME is not set; set OMBRIX_HOME to the install directory"
    dest=${OMBRIX_HOME:-$HOME/.ombrix}

    tmp=$(mktemp -d 2>/dev/null || mktemp -d -t ombrix)
    trap 'rm -rf "$tmp"' EXIT
    trap 'exit 1' HUP INT TERM

    fetch "$HUB_URL/downloads/bin/manifest.json" "$tmp/manifest.json" ||
        die "cannot read the release manifest at $HUB_URL/downloads/bin/manifest.json"
    entry=$(LC_ALL=C awk -v want_os="$os" -v want_arch="$arch" "$manifest_pick" "$tmp/manifest.json")
    [ -n "$entry" ] || die "the hub offers no release for $os/$arch"
    {
        read -r version
        read -r name
        read -r sum
        read -r size
    } <<EOF
$entry
EOF
    [ -n "$version" ] || version=$DEFAULT_VERSION
    matches "$name" '^[A-Za-z0-9][A-Za-z0-9._+-]*$' || die "the manifest names an unusable file: $name"
    matches "$sum" '^[0-9a-fA-F]{64}$' || die "the manifest gives no SHA-256 digest for $name"

    say "downloading $name ($version, $size bytes) from $HUB_URL"
    fetch "$HUB_URL/downloads/bin/$name" "$tmp/$name" || die "download failed: $HUB_URL/downloads/bin/$name"
    got=$(sha256 "$tmp/$name" | tr 'A-F' 'a-f')
    want=$(printf '%s' "$sum" | tr 'A-F' 'a-f')
    [ "$got" = "$want" ] || die "checksum mismatch for $name: the manifest says $want, the download is $got"
    say "SHA-256 checked: $got"

    mkdir "$tmp/unpack"
    case $name in
    *.tar.gz | *.tgz) tar -xzf "$tmp/$name" -C "$tmp/unpack" ;;
    *.zip)
        command -v unzip >/dev/null 2>&1 || die "unzip is needed to unpack $name"
        unzip -q "$tmp/$name" -d "$tmp/unpack"
        ;;
    *) die "unknown package type: $name" ;;
    esac
    src=$tmp/unpack
    if [ ! -f "$src/ombrix" ]; then
        for d in "$tmp"/unpack/*/; do
            if [ -f "${d}ombrix" ]; then
                src=${d%/}
                break
            fi
        done
    fi
    [ -f "$src/ombrix" ] || die "the package $name holds no ombrix executable"
    chmod 755 "$src/ombrix"
    "$src/ombrix" version </dev/null >/dev/null 2>&1 || die "the downloaded executable does not run on this machine ($os/$arch)"

    mkdir -p "$dest"
    # Replaced by rename, so a router that is running keeps its old executable until it restarts.
    cp "$src/ombrix" "$dest/ombrix.new"
    mv -f "$dest/ombrix.new" "$dest/ombrix"
    if [ -d "$src/web" ]; then
        rm -rf "$dest/web.new"
        cp -R "$src/web" "$dest/web.new"
        rm -rf "$dest/web"
        mv "$dest/web.new" "$dest/web"
    fi
    if [ -f "$src/README.md" ]; then cp "$src/README.md" "$dest/README.md"; fi
    printf '%s\n' "$version" >"$dest/VERSION"

    {
        printf '#!/bin/sh\n'
        printf '# Starts the Ombrix router installed in this directory, with the hub it was installed from\n'
        printf '# and that hub'"'"'s catalog public key. Extra arguments go to the router, for example:\n'
        printf '#   %s -addr :8302 -open=false\n' "$dest/start-router.sh"
        printf "HUB_URL='%s'\n" "$HUB_URL"
        printf "PUBKEY='%s'\n" "$PUBKEY"
        cat <<'EOS'
cd "$(dirname "$0")" || exit 1
if [ -n "$PUBKEY" ]; then set -- -pubkey "$PUBKEY" "$@"; fi
exec ./ombrix router -hub "$HUB_URL" "$@"
EOS
    } >"$dest/start-router.sh.new"
    chmod 755 "$dest/start-router.sh.new"
    mv -f "$dest/start-router.sh.new" "$dest/start-router.sh"

    say "installed Ombrix $version in $dest"
    if [ -z "$PUBKEY" ]; then
        say "note: the hub published no catalog public key; the router trusts the key inside the catalog it downloads"
    fi
    say "start the router with: $dest/start-router.sh"
}

install_ombrix
