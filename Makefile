# What a person types: make demo, make test (and make setup, make build, make bench).
BUILD     ?= build
ASAN      ?= build-asan
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build stage demo test test-unit test-asan bench clean

all: build

setup:
	@scripts/setup-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

# Builds everything and stages the install tree in $(BUILD)/stage (bin, sbin, lib, etc/quorv).
build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)
	@rm -rf $(BUILD)/stage
	cmake --install $(BUILD) --prefix $(CURDIR)/$(BUILD)/stage >/dev/null

demo: build
	scripts/demo $(BUILD)/stage

# The layout check comes first: scripts/format-check lists what differs (scripts/format-check --fix rewrites it).
test: build
	scripts/format-check
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) --no-print-directory test-asan

# Unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DQUORV_SANITIZE=ON -DQUORV_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	@rm -rf $(ASAN)/stage
	cmake --install $(ASAN) --prefix $(CURDIR)/$(ASAN)/stage >/dev/null
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -L unit --timeout 600

bench: build
	scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN)
