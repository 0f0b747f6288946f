# Thin wrappers over the CMake presets. `make run` and `make test` are all a newcomer needs.
JOBS ?= $(shell nproc)
.PHONY: deps build run test tsan bench fuzz test-corpus web extension clean format

deps:
	@./scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Builds the dashboard bundle when it is missing, so the dashboard works after the first command.
web:
	@if [ -f packages/web/package.json ] && [ ! -f packages/web/dist/index.html ]; then \
	  cd packages/web && npm ci --no-audit --no-fund && npm run build; fi

# The browser extension, built and zipped for loading or uploading to a browser's store.
extension: deps
	@cd packages/extension && npm ci --no-audit --no-fund --loglevel=error >/dev/null && npm run --silent build
	@mkdir -p build && rm -f build/tavrin-extension.zip
	@cd packages/extension/dist && zip -qrX ../../../build/tavrin-extension.zip .
	@echo "build/tavrin-extension.zip"

run: build web
	@./build/release/tavrin $(if $(DISPLAY)$(WAYLAND_DISPLAY),,--headless) $(ARGS)

test: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@./scripts/run-benchmarks

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@./scripts/run-fuzzers

test-corpus: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@./scripts/run-corpus

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
