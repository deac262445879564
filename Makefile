# Entry points: `make demo`, `make playground`, `make test`, `make bench`. Each first installs the
# Debian packages it needs and are missing (scripts/install-deps.sh), and nothing more.
.PHONY: deps program build build-deep test test-deep unit e2e package-test sanitizers asan tsan fuzz \
        demo playground bench package portable npm format check-format clean

PYTEST := /usr/bin/python3 -m pytest -q -p no:cacheprovider
SOURCES = $(shell git ls-files '*.cpp' '*.hpp')

deps:
	@scripts/install-deps.sh all

# The program alone (release build, no tests): what the demo, the playground and the benchmarks run.
program:
	@scripts/install-deps.sh build
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target folivane

# The development build with every test program.
build:
	@scripts/install-deps.sh test
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

# The everyday suites: unit, black-box, MCP clients, the browser tests, the package check.
test: build
	@scripts/test-all.sh

# The deep suites beside them: the sanitizer builds (ASan+UBSan, TSan), short fuzz runs, the
# portable tarballs on a bare Debian 11 root, the POSIX-only and clang builds, the npm packages.
test-deep: build-deep
	@scripts/test-all.sh slow asan tsan fuzz portable posix clang npm

build-deep: build
	@scripts/install-deps.sh deep

unit: build
	@scripts/test-all.sh unit

e2e: build
	@scripts/test-all.sh e2e

package-test: build
	@scripts/test-all.sh package

asan tsan fuzz: build-deep
	@scripts/test-all.sh $@

sanitizers: build-deep
	@scripts/test-all.sh asan tsan

demo: program
	@scripts/install-deps.sh demo
	@FOLIVANE_BIN=$(CURDIR)/build/release/folivane scripts/demo.sh

# The stand-in service in the foreground with a ready key, until Ctrl-C.
playground: program
	@FOLIVANE_BIN=$(CURDIR)/build/release/folivane scripts/playground.sh

bench: program portable
	@scripts/install-deps.sh bench
	@FOLIVANE_BIN=$(CURDIR)/build/release/folivane scripts/bench.sh

# The Debian package: the release build, packed by CPack into build/release.
package:
	@scripts/install-deps.sh build
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	cd build/release && cpack -G DEB

# The portable tarballs of x86_64 and aarch64 in build/portable (see scripts/portable/build.sh).
portable:
	@scripts/install-deps.sh portable
	@scripts/portable/build.sh

# The npm packages made from the portable tarballs, in build/npm (see scripts/npm/pack.sh).
npm: portable
	@scripts/npm/pack.sh

format:
	@scripts/install-deps.sh dev
	clang-format -i $(SOURCES)

check-format:
	@scripts/install-deps.sh dev
	clang-format --dry-run --Werror $(SOURCES)
	@scripts/check-conflict-markers.sh

clean:
	rm -rf build
