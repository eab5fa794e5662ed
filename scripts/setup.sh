#!/usr/bin/env bash
# Installs the Debian packages that the build, the disk's data, the package and the tests need,
# and only those that are missing; with all of them there, it needs no root and prints nothing.
# scripts/install-missing.sh says how it installs (sudo, the log, the message without root).
set -euo pipefail
. "$(dirname "$0")/install-missing.sh"

packages=(
  build-essential cmake ninja-build pkg-config   # the compiler and the build
  libsdl2-dev                                    # desktop host: window, keyboard, audio
  libmikmod-dev                                  # the module player
  libpng-dev zlib1g-dev                          # pictures: captures and the resource packer
  libgtest-dev libgmock-dev libbenchmark-dev     # unit tests and benchmarks
  clang libclang-rt-14-dev                       # the fuzz target (libFuzzer)
  clang-format                                   # make format-check: the C++ style
  xvfb xauth x11-apps xdotool                    # the real window, tested under a virtual X server
  libx11-dev                                     # the window tests look at and close the window themselves
  netpbm                                         # ilbmtoppm opens our picture blocks
  sox                                            # measures rendered sound
  valgrind                                       # sees inside libmikmod while hostile modules play
  libopenmpt-dev openmpt123 libxmp-dev xmp       # other players open our modules
  libavformat-dev libavcodec-dev libavutil-dev   # quillmar-sim --video: containers and codecs
  libswresample-dev                              # the sound to the codec's rate and format
  ffmpeg                                         # ffprobe and ffmpeg read the recordings in the tests
  pulseaudio pulseaudio-utils                    # a user's sound server, with a null sink, in the tests
  weston                                         # a Wayland compositor (inside Xvfb) in the tests
  dpkg-dev file fakeroot lintian man-db          # make deb: dependencies, the package, its checks
  console-data                                   # the 8 x 16 code page 437 font of the text screens
)

install_missing setup "${packages[@]}"
