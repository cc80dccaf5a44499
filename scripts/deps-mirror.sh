# Sourced by the scripts: builds take upstream releases from the offline
# mirror beside the checkout (../shared/deps) when there is one.
if [ -z "${FARLOOK_DEPS_MIRROR:-}" ] && [ -d "$(dirname "$PWD")/shared/deps" ]; then
  FARLOOK_DEPS_MIRROR="$(dirname "$PWD")/shared/deps"
  export FARLOOK_DEPS_MIRROR
fi
