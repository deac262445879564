# Entry points: `make demo`, `make test`, `make bench`. Each installs what is missing first.
.PHONY: deps build test unit e2e sanitizers asan tsan fuzz demo bench package format check-format clean

PYTEST := /usr/bin/python3 -m pytest -q -p no:cacheprovider

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

unit: build
	ctest --preset dev -j2

e2e: build
	FOLIVANE_BIN=$(CURDIR)/build/dev/folivane $(PYTEST) tests/e2e tests/standin

test: build
	@scripts/test-all.sh

demo: build
	@scripts/demo.sh

bench: build
	@scripts/bench.sh

# The Debian package: the release build, packed by CPack into build/release.
package: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	cd build/release && cpack -G DEB

clean:
	rm -rf build
