# Sourced by the fuzz and coverage scripts: puts into the array `seeds` the
# committed fuzz seeds and, when the corpus folder is present, each of its
# format folders (real and damaged); says so when the corpus is absent.
# Expects `here` (the source tree) to be set.
corpus="${KESTAL_CORPUS_DIR:-$here/../shared/corpus}"
seeds=()
[ -d "$here/fuzz/seeds" ] && seeds+=("$here/fuzz/seeds")
if [ -d "$corpus" ]; then
  while IFS= read -r d; do seeds+=("$d"); done < <(find -L "$corpus" -mindepth 2 -maxdepth 2 -type d | sort)
else
  echo "corpus folder $corpus is absent: the committed seeds only"
fi
