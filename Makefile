# Thin wrappers over the CMake presets. `make run` and `make test` are all a newcomer needs.
# Each target first installs the Debian packages its kind of work needs (scripts/install-deps).
JOBS ?= $(shell nproc)
.PHONY: deps build run test tsan bench bench-scale fuzz resilience test-corpus web extension
.PHONY: package test-package clean format

# The packages `make run` needs; `scripts/install-deps --list <set>` shows any set.
deps:
	@./scripts/install-deps run

build:
	@./scripts/install-deps run
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Builds the dashboard bundle when it is missing or stale, so the dashboard works after the first
# command.
web:
	@./scripts/build-dashboard

# The browser extension, built and zipped for loading or uploading to a browser's store.
extension:
	@./scripts/install-deps extension
	@cd packages/extension && npm ci --no-audit --no-fund --loglevel=error >/dev/null && npm run --silent build
	@mkdir -p build && rm -f build/tavrin-extension.zip
	@cd packages/extension/dist && zip -qrX ../../../build/tavrin-extension.zip .
	@echo "build/tavrin-extension.zip"

run: build web
	@./build/release/tavrin $(if $(DISPLAY)$(WAYLAND_DISPLAY),,--headless) $(ARGS)

# The Debian package, from the release build, with the dashboard and the extension's zip:
# build/release/package/tavrin_<version>_<arch>.deb
package: extension
	@./scripts/install-deps package
	@./scripts/build-dashboard --require
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@rm -f build/release/package/*.deb
	@cd build/release && cpack >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@ls build/release/package/*.deb

# The package's own test: contents, control fields, lintian, the extracted program at work, and
# (as root) installing and removing it. A second build of the tree, so it runs apart from `make
# test`; .ci/run runs both.
test-package: package
	@./scripts/install-deps test
	@cd tests/package && TAVRIN_DEB=$$(ls ../../build/release/package/*.deb) \
	  PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v test_package

test:
	@./scripts/install-deps test
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

tsan:
	@./scripts/install-deps test
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

bench:
	@./scripts/install-deps bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@./scripts/run-benchmarks

# The program on a 100,000-asset library, from outside (bench/scale/README.md).
bench-scale:
	@./scripts/install-deps bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS) --target tavrin
	@TAVRIN_BIN=$$PWD/build/bench/tavrin python3 bench/scale/bench_scale.py

fuzz:
	@./scripts/install-deps fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@./scripts/run-fuzzers

# The long resilience runs, apart from `make test` (which runs the crash test's short form): the
# crash test at 200 kill rounds, the awkward arrivals (slow copies, reused names, a full disk),
# then every libFuzzer target for ten minutes.
resilience:
	@./scripts/install-deps test
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@./scripts/run-resilience
	@./scripts/install-deps fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-600} ./scripts/run-fuzzers

# The corpus packages are installed by scripts/build-corpus when it builds the corpus.
test-corpus:
	@./scripts/install-deps test
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@./scripts/run-corpus

format:
	@./scripts/install-deps format
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
