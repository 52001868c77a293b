# make build  - configure and build every module into build/stage, with the platform stand-ins staged beside them
# make test   - build, then run the test suite across the machine's cores
# make demo   - build, then run the main job on the embedded sample data
# make wheel  - build, then the two wheels with pip: the system (quorvel, from the build tree) and the stand-ins
# make fuzz   - build every bench/fuzz/*_fuzz.cpp with libFuzzer and run each for FUZZ_TIME seconds
# make perf   - build, then time the account side against the plain Python it replaces and compare their results

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/dev
STAGE := build/stage
JOBS ?= $(shell nproc)
DEBIAN_PACKAGES := g++ make ccache libblosc-dev libexpat1-dev

# Only `make fuzz` needs clang: its packages stay out of DEBIAN_PACKAGES.
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
FUZZ_CXX ?= clang++-14
FUZZ_BUILD := build/fuzz
FUZZ_TARGETS := $(patsubst bench/fuzz/%_fuzz.cpp,%,$(wildcard bench/fuzz/*_fuzz.cpp))
# Seconds per target; FUZZ_RUNS bounds the number of inputs too (-1: no bound).
FUZZ_TIME ?= 60
FUZZ_RUNS ?= -1

.PHONY: build test demo perf wheel system-packages fuzz-packages fuzz clean

system-packages:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && $$SUDO apt-get install -y -qq $$missing; \
	fi

fuzz-packages:
	@missing=""; for p in $(FUZZ_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && $$SUDO apt-get install -y -qq $$missing; \
	fi

# Each target is built from its one source file (it includes the plain C++
# header it exercises, by its path from the repository root) and run over a
# working corpus in build/fuzz, seeded from bench/fuzz/corpus/<name>.
fuzz: fuzz-packages
	@mkdir -p $(FUZZ_BUILD)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  echo "== $$t"; \
	  $(FUZZ_CXX) -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	    -I. bench/fuzz/$${t}_fuzz.cpp -o $(FUZZ_BUILD)/$$t; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  seeds=bench/fuzz/corpus/$$t; [ -d $$seeds ] || seeds=; \
	  $(FUZZ_BUILD)/$$t -max_total_time=$(FUZZ_TIME) -runs=$(FUZZ_RUNS) -print_final_stats=1 \
	    $(FUZZ_BUILD)/corpus/$$t $$seeds; \
	done

$(VENV)/.installed: requirements.txt | system-packages
	@test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q -r requirements.txt
	@touch $@

$(BUILD)/build.ninja: CMakeLists.txt | $(VENV)/.installed
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) \
	  -DQUORVEL_TEST_PROBE=ON

# The staged tree is what the tests and the demo import: the system's modules
# (install component `system`, what the system's wheel holds), the platform
# stand-ins (component `standins`, what the stand-ins' wheel holds) and the
# tests' probe module, installed into one package tree.
build: $(VENV)/.installed $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)
	$(VENV)/bin/cmake --install $(BUILD) --prefix $(STAGE) > /dev/null

# One pytest-xdist worker per core (TEST_WORKERS=2 for fewer, 0 for one
# process); tests marked with one xdist_group run in the same worker.
TEST_WORKERS ?= auto
test: build
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) PYTHONPATH=$(STAGE) $(VPY) -m pytest -n $(TEST_WORKERS) --dist loadgroup

demo: build
	PYTHONPATH=$(STAGE) $(VPY) demo/main.py

# One ratio per operation, project time over plain-Python time (below 1 the
# project is faster); exits non-zero when the two sides end in different
# states. The quick form by default; `make perf PERF_ARGS=--full` for more
# days and reps (about half a minute), or any options of bench/perf_compare.py.
PERF_ARGS ?=
perf: build
	PYTHONPATH=$(STAGE) $(VPY) bench/perf_compare.py $(PERF_ARGS)

# The system's wheel is built in the tree `make build` compiled, with the
# environment's own tools (no build isolation), so only what changed since is
# compiled again.
wheel: build
	$(VPY) -m pip wheel --no-deps --no-build-isolation --no-index -C build-dir=$(BUILD) -w dist .
	$(VPY) -m pip wheel --no-deps --no-build-isolation --no-index -w dist ./platform

clean:
	rm -rf build dist
