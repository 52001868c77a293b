# make build  - configure and build every module into build/stage (with the stand-ins)
# make test   - build, then run the test suite
# make demo   - build, then run the main job on the embedded sample data
# make wheel  - build an installable wheel with pip

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/dev
STAGE := build/stage
JOBS ?= $(shell nproc)
DEBIAN_PACKAGES := g++ make ccache libexpat1-dev

.PHONY: build test demo wheel system-packages clean

system-packages:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && $$SUDO apt-get install -y -qq $$missing; \
	fi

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

build: $(VENV)/.installed $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)
	$(VENV)/bin/cmake --install $(BUILD) --prefix $(STAGE) > /dev/null

test: build
	PYTHONPATH=$(STAGE) $(VPY) -m pytest

demo: build
	PYTHONPATH=$(STAGE) $(VPY) demo/main.py

wheel: $(VENV)/.installed
	$(VPY) -m pip wheel --no-deps -w dist .

clean:
	rm -rf build dist
