# Two entry points: `make run` and `make test`. Both install what is missing, then build in one folder:
# `make run` what the client needs, `make test` and `make bench` everything.
BUILD ?= build
SANITIZE ?= 0
# Builds use the machine's cores (at most 8, for memory); tests keep to two at a time, as the
# timing of the end-to-end tests was set for.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)
TEST_JOBS ?= 2
CMAKE_ARGS ?=

ifeq ($(SANITIZE),1)
BUILD := build-sanitize
CMAKE_ARGS += -DKORVEL_SANITIZE=ON
endif
ifneq ($(API_ORIGIN),)
CMAKE_ARGS += -DKORVEL_API_ORIGIN=$(API_ORIGIN)
endif

.PHONY: deps configure build test run bench clean fuzz fuzz-run translations install-helper uninstall-helper

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# The local demo (scripts/demo-stack.sh) unless API_ORIGIN names a real service.
DEMO_API_ORIGIN := https://127.0.0.1:18443
ifeq ($(API_ORIGIN),)
run: CMAKE_ARGS += -DKORVEL_API_ORIGIN=$(DEMO_API_ORIGIN)
endif
# Only what the window and the demo need (the client with App, its plug-ins and the core launcher,
# and the demo's fake service): a first `make run` does not wait for every test and benchmark.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target korvel_run
	./scripts/demo-stack.sh $(BUILD)

bench: build
	./scripts/bench.sh $(BUILD)

# The whole-system mode from a source build (as root): the helper, built if missing, and its polkit
# action where the client looks for them. DESTDIR installs under another root.
install-helper:
	@[ -f $(BUILD)/build.ninja ] || $(MAKE) --no-print-directory configure
	@cmake --build $(BUILD) -j $(JOBS) --target korvel-vpn-system-helper
	@./scripts/install-helper.sh install $(BUILD)/bin/korvel-vpn-system-helper

uninstall-helper:
	@./scripts/install-helper.sh uninstall

# Refreshes translations/*.ts from the sources (new texts come in unfinished, gone ones leave).
translations: configure
	@cmake --build $(BUILD) --target korvel_translations_update

# libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer, in their own folder with clang.
# clang 14 cannot emit the function-type check together with coverage in coroutines: that one check is off.
FUZZ_BUILD := build-fuzz
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=all \
	-fno-omit-frame-pointer -gline-tables-only
FUZZ_SECONDS ?= 600
fuzz: deps
	@./scripts/install-fuzz-deps.sh
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKORVEL_FUZZ=ON \
		-DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
		-DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target korvel_fuzz

# Runs every target (or FUZZ_TARGETS) for FUZZ_SECONDS each.
fuzz-run: fuzz
	./scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD)
