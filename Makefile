# Entry points. Every target installs missing packages first, so a fresh Debian 12
# machine needs nothing else.
JOBS    ?= $(shell nproc)
BUILD   ?= build
ASAN    ?= build-asan
CONVERT_BUILD ?= build-convert
FUZZ    ?= build-fuzz
DEB_BUILD ?= build-deb
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: deps build test test-asan fuzz fuzz-run check convert deb bench clean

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

# The fuzz target of the engine's reply handling, alone in a clang build of its own.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZNTRANSFER_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_replies

# A run of FUZZ_SECONDS from the seeds; a crash, a breach, a sanitizer report, an input
# that takes 10 s or a GiB fails it and leaves the input in $(FUZZ)/. New inputs go to
# $(FUZZ)/corpus, never to the seeds. Inputs stay below every reply limit of the engine.
fuzz-run: fuzz
	mkdir -p $(FUZZ)/corpus
	$(FUZZ)/tests/fuzz/fuzz_replies -max_total_time=$(FUZZ_SECONDS) -max_len=16384 \
	  -timeout=10 -rss_limit_mb=1024 -dict=tests/fuzz/replies.dict \
	  -artifact_prefix=$(FUZZ)/ -print_final_stats=1 $(FUZZ)/corpus tests/fuzz/corpus

# What CI runs: the suite plain and under ASan+UBSan, and the fuzz target for a while.
check: test test-asan fuzz-run

# Converts one document through the module and the local zn-convd that zntransfer starts; builds only the
# module, zntransfer and zn-convd, and prints where the result went. Without INPUT: usage.
convert:
	@JOBS=$(JOBS) bash scripts/convert.sh "$(CONVERT_BUILD)" "$(INPUT)" "$(OUTPUT)" "$(TO)"

# The Debian package zntransfer_<version>_amd64.deb of a release build without tests, installed
# under /usr: the module, its headers and CMake package, both programs, man pages, completion.
deb: deps
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DZNTRANSFER_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB
	@echo "package: $$(ls $(DEB_BUILD)/zntransfer_*_amd64.deb)"

# Throughput and memory of whole transfers, beside curl on the same bytes; the client and the
# whole task beside curl and their lower bound on like terms; then zn-convd's office
# conversions beside LibreOffice alone, parallel runs and floods.
bench: build
	$(BUILD)/bench/bench_transfer $(SIZES)
	$(BUILD)/bench/bench_fair
	$(BUILD)/bench/bench_convd

clean:
	rm -rf $(BUILD) $(ASAN) $(CONVERT_BUILD) $(FUZZ) $(DEB_BUILD)
