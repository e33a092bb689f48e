# A private apt state under $work/apt for Debian 12's archives: binary packages of one
# architecture ($debarch, when set) and source packages; the system's own configuration, state
# and package set are never touched. Sourced by the scripts that build from Debian's packages.
# ZK_DEBIAN_MIRROR, ZK_SECURITY_MIRROR: Debian archives (default: deb.debian.org).

apt_private() {  # apt-get with the private configuration and state
  APT_CONFIG="$work/apt/apt.conf" apt-get -q -o Debug::NoLocking=true "$@"
}

setup_private_apt() {
  local mirror="${ZK_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
  local security="${ZK_SECURITY_MIRROR:-http://deb.debian.org/debian-security}"
  local key=/usr/share/keyrings/debian-archive-keyring.gpg a="$work/apt" suite
  rm -rf "$a"
  mkdir -p "$a/state/lists/partial" "$a/cache/archives/partial" "$a/etc/sources.list.d" \
           "$a/etc/preferences.d"
  : > "$a/status"   # nothing installed: apt resolves the whole dependency closure
  {
    for suite in "$mirror bookworm" "$mirror bookworm-updates" "$security bookworm-security"; do
      [ -n "${debarch:-}" ] && echo "deb [arch=$debarch signed-by=$key] $suite main"
      echo "deb-src [signed-by=$key] $suite main"
    done
  } > "$a/etc/sources.list"
  {
    if [ -n "${debarch:-}" ]; then
      echo "APT::Architecture \"$debarch\";"
      echo "APT::Architectures { \"$debarch\"; };"
      echo 'APT::Install-Recommends "false";'
    fi
    cat <<CONF
Dir::State "$a/state";
Dir::State::status "$a/status";
Dir::Cache "$a/cache";
Dir::Etc::SourceList "$a/etc/sources.list";
Dir::Etc::SourceParts "$a/etc/sources.list.d";
Dir::Etc::Preferences "$a/etc/preferences";
Dir::Etc::PreferencesParts "$a/etc/preferences.d";
CONF
  } > "$a/apt.conf"
  apt_private update -qq
}

fetch_sources() {  # fetch_sources PACKAGE...: fresh source trees in $work/src
  rm -rf "$work/src"
  mkdir -p "$work/src"
  (cd "$work/src" && apt_private source --download-only -qq "$@")
  local dsc
  for dsc in "$work"/src/*.dsc; do
    # apt has checked the files against the signed archive index.
    (cd "$work/src" && dpkg-source -q --no-check -x "$(basename "$dsc")" >/dev/null)
  done
}
