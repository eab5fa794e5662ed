# Sourced by setup.sh and setup-web.sh: install_missing NAME PACKAGE... installs those of the Debian
# packages that are not installed yet, and does nothing (no root needed) when all of them are.
# apt's and dpkg's output goes to build/setup.log; the terminal gets one line a step, and the log's
# last lines when a step fails. Without root, sudo is used when it lets this user in (at once, or
# after a password typed at a terminal); when it does not, one message names the packages and the
# command an administrator runs, and the set-up fails.

install_missing() {
  local name=$1
  shift
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    local why=""
    if ! command -v sudo > /dev/null; then
      why="sudo is not installed"
    elif sudo -n true 2> /dev/null; then
      sudo=(sudo -n)
    elif [ -t 0 ] && [ -t 2 ] && echo "$name: installing packages needs root; sudo asks for your password" >&2 &&
      sudo -v; then
      sudo=(sudo -n)
    else
      why="sudo does not let $(id -un) in without a password typed at a terminal"
    fi
    if [ -n "$why" ]; then
      {
        echo "$name: these Debian packages are missing: ${missing[*]}"
        echo "$name: installing them needs root, and $why."
        echo "$name: ask an administrator to run, as root:"
        echo "    apt-get update && apt-get install --no-install-recommends ${missing[*]}"
        echo "$name: then run make again; once they are installed, nothing here needs root."
      } >&2
      return 1
    fi
  fi

  local top log
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  log=$top/build/setup.log
  mkdir -p "$top/build" 2> /dev/null && touch "$log" 2> /dev/null || log=$(mktemp /tmp/quillmar-setup.XXXXXX.log)
  export DEBIAN_FRONTEND=noninteractive
  step() {
    local what=$1
    shift
    echo "$name: $what (log: $log)"
    echo "=== $what: $*" >> "$log"
    if ! "$@" >> "$log" 2>&1 < /dev/null; then
      echo "$name: $what failed; the end of $log:" >&2
      tail -n 25 "$log" | sed 's/^/    /' >&2
      return 1
    fi
  }
  # Another apt at work on the machine (an update in the background) is waited for, not failed on.
  local wait=(-o DPkg::Lock::Timeout=600)
  local count="${#missing[@]} packages"
  [ ${#missing[@]} -eq 1 ] && count="1 package"
  step "updating the package lists" "${sudo[@]}" apt-get "${wait[@]}" update -q || return 1
  step "installing $count: ${missing[*]}" \
    "${sudo[@]}" apt-get "${wait[@]}" install -y -q --no-install-recommends "${missing[@]}" || return 1
  echo "$name: done"
}
