# `make test` and `make run` set up a fresh Debian machine by themselves.
BUILD ?= build
JOBS ?= $(shell nproc)
# A sync test keeps about three quarters of a core busy (its device and web
# peers answer in turn), so half as many tests again as cores fill them.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 / 2 > 0 ? $(JOBS) * 3 / 2 : 1 )))
CMAKE_FLAGS ?=

.PHONY: all setup configure build test run bench fault-matrix histories clean

all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

run: build
	@scripts/run $(BUILD)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target $$(cat $(BUILD)/bench_list.txt | tr ';' ' ')
	@for b in $$(cat $(BUILD)/bench_list.txt | tr ';' ' '); do $(BUILD)/bench/$$b || exit 1; done

# Every case of the fault matrix (make test runs a sample of them).
fault-matrix: configure
	@cmake -S . -B $(BUILD) -DTARVO_FAULT_MATRIX_FULL=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target test_fault_matrix
	@cd $(BUILD) && ctest -L fault-matrix -j $(TEST_JOBS) --output-on-failure; status=$$?; \
		cmake -S .. -B . -DTARVO_FAULT_MATRIX_FULL=OFF >/dev/null; exit $$status

# The seeded histories over SEEDS seeds per family from FIRST (outside the
# CI set), in processes of SHARD seeds each, JOBS side by side; the table
# and each failing seed's steps at the end, the shards' output in
# $(BUILD)/histories/. make histories SEEDS=2000 JOBS=8
SEEDS ?= 100
FIRST ?= 1001
SHARD ?= 10
HISTORY_FAMILIES ?= Mirel,Corvane,Veko,Zaltor,Corvane18,DiveRuz,DiveSelvaX,DiveSelva
histories: configure
	@cmake --build $(BUILD) -j $(JOBS) --target test_fault_matrix
	@scripts/histories $(BUILD) $(SEEDS) --first $(FIRST) --jobs $(JOBS) --shard $(SHARD) --families $(HISTORY_FAMILIES)

clean:
	@rm -rf $(BUILD)
