#!/bin/sh
# Makes dictation's four sounds (16-bit PCM, mono, 44,100 Hz WAV) with sox:
# a rising chirp when a take starts listening, a falling one when it stops,
# two low blips when it is cancelled and a short buzz for an error. The
# results are committed in dictation/sounds/; run again only to change them.
set -eu
out=$(dirname "$0")/../dictation/sounds
mkdir -p "$out"
make() { # name samples effects...
  name=$1
  samples=$2
  shift 2
  sox -r 44100 -c 1 -n -t wavpcm -r 44100 -c 1 -b 16 -e signed-integer "$out/$name.wav" synth "${samples}s" "$@"
}
make start 10363 sine 660-990 fade q 0.01 -0 0.08 vol 0.8
make stop 9481 sine 990-620 fade q 0.01 -0 0.08 vol 0.8
make cancel 9702 sine 392 tremolo 9 100 fade q 0.005 -0 0.06 vol 0.7
make error 13230 square 196 vol 0.3 lowpass 1200 fade q 0.01 -0 0.12
