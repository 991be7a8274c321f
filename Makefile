# Entry points for a fresh Debian bookworm machine:
#   make test   install dependencies, build, run every test
#   make demo   install dependencies, build, run the pipeline on the bundled sample
#   make bench  release build, run the benchmarks
#   make install  release build, install the program and the Python package
#                 (PREFIX=/usr/local by default; DESTDIR is honoured)
#   make build-clang  the module and the libraries under it, built with clang

PYTHON ?= /usr/bin/python3
JOBS ?= $(shell nproc)
RELEASE_DIR ?= build/release
SANITIZE_DIR ?= build/sanitize
PREFIX ?= /usr/local
CLANG_DIR ?= build/clang
CLANG_CXX ?= clang++-14

.PHONY: deps build build-sanitize build-clang test test-native test-kernel test-python demo bench install clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PYTHON)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DKUBOX_SANITIZE=ON \
	  -DKUBOX_BUILD_MODULE=OFF -DKUBOX_BUILD_BENCH=OFF -DPython_EXECUTABLE=$(PYTHON)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)

# A second compiler keeps the sources portable: the module (and with it
# every library it links) built with clang, without tests or benchmarks.
build-clang:
	bash scripts/install-deps.sh --clang
	cmake -S . -B $(CLANG_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=$(CLANG_CXX) \
	  -DKUBOX_BUILD_TESTS=OFF -DKUBOX_BUILD_BENCH=OFF -DPython_EXECUTABLE=$(PYTHON)
	cmake --build $(CLANG_DIR) --target _quarn -j $(JOBS)

# The C++ tests run under AddressSanitizer and UndefinedBehaviorSanitizer;
# the Python tests use the release module.
test-native: build-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure --timeout 600 -j $(JOBS)

test-python: build
	@if [ -d tests/python ]; then \
	  KUBOX_BUILD_DIR=$(abspath $(RELEASE_DIR)) PYTHONPATH=$(abspath $(RELEASE_DIR))/python \
	    $(PYTHON) -m pytest -q tests/python; \
	else echo "no Python tests"; fi

# The kernel's differential tables at full size (over 100,000 boxes): the
# sanitizer build above runs only their first twelfth, for time.
test-kernel: build
	$(RELEASE_DIR)/bin/volume_differential_test

test: test-native test-kernel test-python

demo: build
	bash tools/demo.sh $(RELEASE_DIR)

bench: build
	bash tools/run-benchmarks.sh $(RELEASE_DIR)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_DIR) --prefix "$(PREFIX)"

clean:
	rm -rf build
