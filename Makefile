# Two entry points: `make run` and `make test`. Both install what is missing, then build in one folder.
BUILD ?= build
SANITIZE ?= 0
JOBS ?= 2
CMAKE_ARGS ?=

ifeq ($(SANITIZE),1)
BUILD := build-sanitize
CMAKE_ARGS += -DKORVEL_SANITIZE=ON
endif
ifneq ($(API_ORIGIN),)
CMAKE_ARGS += -DKORVEL_API_ORIGIN=$(API_ORIGIN)
endif

.PHONY: deps configure build test run bench clean

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The local demo (scripts/demo-stack.sh) unless API_ORIGIN names a real service.
DEMO_API_ORIGIN := https://127.0.0.1:18443
ifeq ($(API_ORIGIN),)
run: CMAKE_ARGS += -DKORVEL_API_ORIGIN=$(DEMO_API_ORIGIN)
endif
run: build
	./scripts/demo-stack.sh $(BUILD)

bench: build
	./scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
