# Two entry points for a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
APT_PACKAGES := pkg-config libsqlite3-dev libyaml-dev libtomlplusplus-dev nlohmann-json3-dev \
                libssl-dev libutf8proc-dev librust-blake3-dev doctest-dev b3sum git strace
JOBS := $(shell nproc)

.PHONY: run test test-other-pythons test-sanitized deps venv build unit-tests pytest bench clean

run: build
	$(PY) examples/run_example.py examples/shop_api

test: build unit-tests pytest

deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(PY):
	python3 -m venv $(VENV)

venv: deps $(PY)
	@$(PY) -c "import scikit_build_core, pytest, cmake, ninja" 2>/dev/null || \
	  $(PY) -m pip install -q --disable-pip-version-check "scikit-build-core>=0.9" pytest cmake ninja

build: venv
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation .

unit-tests: venv
	$(PY) -m cmake -S . -B build/unit -G Ninja -DKOLMA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) > build-unit.log 2>&1 || (cat build-unit.log; exit 1)
	$(PY) -m cmake --build build/unit -j $(JOBS) --target kolma_unit_tests
	./build/unit/kolma_unit_tests

pytest: build
	$(PY) -m pytest -q -rs tests/python

# The pytest suite under every other supported CPython found on the machine
# (pyenv's or on PATH), each in a virtual environment of its own, the
# extension built once per interpreter.
OTHER_PYTHONS := 3.12 3.13
test-other-pythons: deps
	@default=$$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
	for v in $(OTHER_PYTHONS); do \
	  [ "$$v" = "$$default" ] && continue; \
	  py=; for r in $$(pyenv root 2>/dev/null) $${PYENV_ROOT:-$$HOME/.pyenv}; do \
	    for c in $$r/versions/$$v.*/bin/python$$v; do [ -x "$$c" ] && py=$$c; done; \
	  done; \
	  [ -n "$$py" ] || py=$$(command -v python$$v || true); \
	  if [ -z "$$py" ]; then echo "== CPython $$v: not on this machine, not tested"; continue; fi; \
	  echo "== CPython $$v ($$py)"; \
	  [ -x $(VENV)-$$v/bin/python ] || $$py -m venv $(VENV)-$$v || exit 1; \
	  $(VENV)-$$v/bin/python -c "import scikit_build_core, pytest, cmake, ninja" 2>/dev/null || \
	    $(VENV)-$$v/bin/python -m pip install -q --disable-pip-version-check "scikit-build-core>=0.9" pytest cmake ninja || exit 1; \
	  $(VENV)-$$v/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation . || exit 1; \
	  $(VENV)-$$v/bin/python -m pytest -q -rs tests/python || exit 1; \
	done

# The C++ unit tests and the pytest suite with AddressSanitizer and
# UndefinedBehaviorSanitizer compiled in (a virtual environment of its own;
# the interpreter itself is not instrumented, so leaks are not reported).
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
ASAN_VENV := $(VENV)-asan
test-sanitized: deps
	[ -x $(ASAN_VENV)/bin/python ] || python3 -m venv $(ASAN_VENV)
	@$(ASAN_VENV)/bin/python -c "import scikit_build_core, pytest, cmake, ninja" 2>/dev/null || \
	  $(ASAN_VENV)/bin/python -m pip install -q --disable-pip-version-check "scikit-build-core>=0.9" pytest cmake ninja
	$(ASAN_VENV)/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
	  -C build-dir=build/asan-{wheel_tag} -C cmake.build-type=RelWithDebInfo \
	  -C cmake.define.CMAKE_CXX_FLAGS="$(SANITIZE)" -C cmake.define.CMAKE_C_FLAGS="$(SANITIZE)" \
	  -C cmake.define.CMAKE_SHARED_LINKER_FLAGS="$(SANITIZE)" .
	$(ASAN_VENV)/bin/python -m cmake -S . -B build/asan-unit -G Ninja -DKOLMA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE)" -DCMAKE_C_FLAGS="$(SANITIZE)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" \
	  -DPython_EXECUTABLE=$(abspath $(ASAN_VENV)/bin/python) > build-asan.log 2>&1 || (cat build-asan.log; exit 1)
	$(ASAN_VENV)/bin/python -m cmake --build build/asan-unit -j $(JOBS) --target kolma_unit_tests
	ASAN_OPTIONS=detect_leaks=0 ./build/asan-unit/kolma_unit_tests
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 $(ASAN_VENV)/bin/python -m pytest -q -rs -p no:cacheprovider tests/python

bench: build
	$(PY) -m cmake -S . -B build/unit -G Ninja -DKOLMA_BUILD_TESTS=ON -DKOLMA_BUILD_BENCH=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(PY)) > build-unit.log 2>&1 || (cat build-unit.log; exit 1)
	$(PY) -m cmake --build build/unit -j $(JOBS) --target kolma_parser_bench
	$(PY) bench/run_all.py

clean:
	rm -rf build $(VENV) $(VENV)-* build-unit.log build-asan.log
