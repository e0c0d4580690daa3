# Entry points. Every target installs missing packages first, so a fresh Debian 12
# machine needs nothing else.
JOBS    ?= $(shell nproc)
BUILD   ?= build
ASAN    ?= build-asan
CONVERT_BUILD ?= build-convert
CMAKE_FLAGS ?=

.PHONY: deps build test test-asan check convert bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DZNTRANSFER_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

# What CI runs: the suite plain and under ASan+UBSan.
check: test test-asan

# Converts one document through the module and the embedded local service; builds only the
# module, zntransfer and zn-convd, and prints where the result went. Without INPUT: usage.
convert:
	@JOBS=$(JOBS) bash scripts/convert.sh "$(CONVERT_BUILD)" "$(INPUT)" "$(OUTPUT)" "$(TO)"

# Throughput and memory of whole transfers, beside curl on the same bytes.
bench: build
	$(BUILD)/bench/bench_transfer $(SIZES)

clean:
	rm -rf $(BUILD) $(ASAN) $(CONVERT_BUILD)
