#!/bin/bash
# Detection quality of the neural and the libmagic classifier under the file system's suspicion rule:
# ordinary edits and attacks on the held-out real files of the model's corpus list (models/corpus.tsv).
#   quorv-ai/bench/detection.sh [<build dir>]      (make bench runs it)
# QUORV_DETECTION_ARGS adds arguments (e.g. "--per-label 200").
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
cmake --build "$BUILD" --target quorv_detection_eval -j 2 >/dev/null
"$BUILD/quorv-ai/quorv_detection_eval" --lib "${QUORV_LIB_DIR:-$BUILD/stage/lib}" --list "$SRC/models/corpus.tsv" \
  ${QUORV_DETECTION_ARGS:-}
