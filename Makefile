# Entry points. `make run` and `make test` do all the set-up on a fresh Debian
# machine: they install what is missing, configure, build and run.

CHECKS := build/checks/zavu_checks
ZAVU := build/zavu
TRIAL_ROOT := $(CURDIR)/build/trial-node
SAMPLE_DIR := $(CURDIR)/build/sample
NPROC := $(shell nproc 2>/dev/null || echo 2)
# What `make run` and `make serve` build first: the tool (a test of their
# recipes sets it empty and ZAVU to a stand-in).
ZAVU_BUILD ?= tool
# Seconds each fuzz target runs: briefly in `make test`, a minute in `make fuzz`.
# `make test` must fit CI's 15 minutes on 2 cores, and every target costs
# FUZZ_SECONDS / 2 of them there.
FUZZ_SECONDS ?= 10

.PHONY: run serve test test-beside deps build tool build-release build-sanitize build-fuzz build-types checks fuzz fuzz-run lab clean

# Initialises a trial node with the zavu tool (no bootstrap peers, peers on
# loopback, local discovery off: it sends nothing on this machine's network)
# and shows its identity (zavu id) and its config (zavu config show, the private key left out); then adds a
# sample directory of a few of the repository's files, lists it by its CID and
# prints the line to paste to use the node from a shell. The trial root in the
# build tree is replaced on each run; ZAVU_PATH, when set, names the root
# instead and is never removed. Builds the tool alone: `make test` builds the
# rest.
run: $(ZAVU_BUILD)
	@if [ -n "$$ZAVU_PATH" ]; then root="$$ZAVU_PATH"; \
	else root="$(TRIAL_ROOT)"; rm -rf "$$root"; fi; \
	ZAVU_PATH="$$root" $(ZAVU) init && ZAVU_PATH="$$root" $(ZAVU) config --json Bootstrap '[]' && ZAVU_PATH="$$root" $(ZAVU) config --json Addresses.Swarm '["/ip4/127.0.0.1/tcp/0"]' && \
	ZAVU_PATH="$$root" $(ZAVU) config --json Discovery.MDNS.Enabled false && \
	echo "--- zavu id:" && ZAVU_PATH="$$root" $(ZAVU) id && \
	echo "--- zavu config show, the private key left out:" && \
	ZAVU_PATH="$$root" $(ZAVU) config show && \
	rm -rf "$(SAMPLE_DIR)" && mkdir -p "$(SAMPLE_DIR)/docs" && \
	cp README.md Makefile "$(SAMPLE_DIR)/" && cp .clang-format scripts/install-deps "$(SAMPLE_DIR)/docs/" && \
	echo "--- zavu add -r $(SAMPLE_DIR), a few files of this repository:" && \
	added=$$(ZAVU_PATH="$$root" $(ZAVU) add -r "$(SAMPLE_DIR)") && echo "$$added" && \
	cid=$$(echo "$$added" | tail -n 1 | cut -d ' ' -f 2) && \
	echo "--- the sample directory's CID: $$cid; zavu ls $$cid:" && \
	ZAVU_PATH="$$root" $(ZAVU) ls "$$cid" && \
	echo "--- the trial node is ready. To use it (and the tool as 'zavu') from your shell, paste:" && \
	echo "export ZAVU_PATH='$$root' PATH=\"$(CURDIR)/build:\$$PATH\"" && \
	echo "--- then try 'zavu cat $$cid/README.md', or 'make serve' to browse it."

# Runs the daemon on the trial node of `make run` (or on $ZAVU_PATH) and
# prints the URL of the sample directory's listing; Ctrl-C stops it. Ends with
# the daemon's status: when it cannot start (a port taken), says how to move
# it. Ctrl-C reaches the daemon, which stops cleanly, while the shell here
# only notes it (a trap, not an ignored signal, which the daemon would
# inherit) and so still reads the daemon's status from descriptor 3.
serve: $(ZAVU_BUILD)
	@if [ -n "$$ZAVU_PATH" ]; then root="$$ZAVU_PATH"; else root="$(TRIAL_ROOT)"; fi; \
	if [ ! -f "$$root/config" ] || [ ! -d "$(SAMPLE_DIR)" ]; then \
	  echo "no trial node at $$root: run 'make run' first" >&2; exit 1; fi; \
	cid=$$($(ZAVU) add -Q -r -n "$(SAMPLE_DIR)") || exit 1; \
	trap : INT; exec 4>&1; \
	status=$$(trap : INT; { { trap : INT; ZAVU_PATH="$$root" $(ZAVU) daemon 3>&- 4>&-; echo $$? >&3; } | \
	  (trap '' INT; while IFS= read -r line; do \
	    echo "$$line"; \
	    case "$$line" in "gateway listening on "*) \
	      url="$${line#gateway listening on }"; \
	      echo "the sample directory: $$url/zavu/$$cid/ (Ctrl-C stops the daemon)";; \
	    "daemon ready") \
	      date "+added while the daemon runs, at %T" >"$(CURDIR)/build/while-serving.txt"; \
	      new=$$(ZAVU_PATH="$$root" $(ZAVU) add -Q "$(CURDIR)/build/while-serving.txt") && \
	      echo "zavu add works while it runs (through its API): $$url/zavu/$$new";; \
	    esac; \
	  done) >&4; } 3>&1); \
	if [ "$$status" != 0 ]; then \
	  echo "make serve: the daemon ended with status $$status. If a port it listens on is taken, pick another:" >&2; \
	  echo "  ZAVU_PATH='$$root' $(ZAVU) config Addresses.Gateway /ip4/127.0.0.1/tcp/8081" >&2; \
	  echo "  ZAVU_PATH='$$root' $(ZAVU) config Addresses.API /ip4/127.0.0.1/tcp/5002" >&2; \
	  exit "$${status:-1}"; fi

deps:
	@scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default

# The zavu tool alone, all that `make run` and `make serve` use.
tool: deps
	cmake --preset default
	cmake --build --preset default --target zavu_tool

# Release (-O3) is how packagers build; g++ warns there of things it does not
# see at -O2.
build-release: deps
	cmake --preset release
	cmake --build --preset release

build-sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize

# The libFuzzer programs alone (fuzz_targets): the rest of the fuzz build is
# not run.
build-fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --target fuzz_targets

# Every build type with both compilers, warnings as errors, in build-types/.
# Not part of `make test` (eight full builds); run it after changing the build.
build-types: deps
	@for cxx in g++ clang++; do for type in Release Debug RelWithDebInfo MinSizeRel; do \
	  dir=build-types/$$cxx-$$type; echo "--- $$cxx $$type"; \
	  cmake -S . -B $$dir -G Ninja -DCMAKE_BUILD_TYPE=$$type -DCMAKE_CXX_COMPILER=$$cxx \
	    -DZAVU_WARNINGS_AS_ERRORS=ON >/dev/null && cmake --build $$dir >$$dir.log 2>&1 \
	    || { cat $$dir.log; echo "build-types: $$cxx $$type failed" >&2; exit 1; }; \
	done; done

# The check driver exits with 1 by design; any other status (a crash) fails.
checks: deps
	cmake --preset default
	cmake --build --preset default --target zavu_checks
	@$(CHECKS); status=$$?; \
	if [ $$status -ne 1 ]; then echo "check driver ended with status $$status" >&2; exit 1; fi

# Every fuzz target for FUZZ_SECONDS, all at once; one summary line each.
fuzz-run: build-fuzz
	ZAVU_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --preset fuzz -j $(NPROC)
	@cat build-fuzz/fuzz/runs/*/summary 2>/dev/null || true

fuzz: FUZZ_SECONDS = 60
fuzz: fuzz-run

# The g++ pass is the Release build (-O3), as packagers build: g++ warns there
# of things it does not see at -O2, and one g++ build is what fits CI's 15
# minutes on 2 cores (the default preset is the developers' -O2 -g build).
# The tests leave much of the cores idle (they wait on daemons, peers and
# timers), so the next build is made beside them at the lowest priority,
# taking only what they leave: the sanitize build beside the release tests,
# the fuzz build beside the sanitize tests. Its output goes to a log, shown
# when it fails.
test: build-release
	@$(MAKE) -s test-beside BESIDE=build-sanitize LOG=build-release/build-sanitize.log \
	  TESTS="ctest --preset release -j $(NPROC)"
	@$(MAKE) -s test-beside BESIDE=build-fuzz LOG=build-sanitize/build-fuzz.log \
	  TESTS="ctest --preset sanitize -j $(NPROC)"
	$(MAKE) fuzz-run

# Runs TESTS while `make BESIDE` runs at nice 19 with its output in LOG;
# fails when either fails, once both have ended.
test-beside:
	@echo "$(TESTS) (and make $(BESIDE) beside it, its output in $(LOG))"
	@nice -n 19 $(MAKE) $(BESIDE) >$(LOG) 2>&1 & beside=$$!; \
	$(TESTS); tests=$$?; \
	wait $$beside; built=$$?; \
	if [ $$built -ne 0 ]; then cat $(LOG); echo "make $(BESIDE) failed (above, from $(LOG))" >&2; \
	else echo "make $(BESIDE): done"; fi; \
	[ $$tests -eq 0 ] && [ $$built -eq 0 ]

# The lab (docs/lab.md): LAB_NODES nodes (2 to 250) in network namespaces on
# one bridge, found by local discovery, then its scenarios; as root.
LAB_NODES ?= 50
lab: tool
	cmake --build --preset default --target zavu_hostile_node
	LAB_HOSTILE=build/tests/zavu_hostile_node sh tests/net/lab.sh $(ZAVU) $(LAB_NODES)

clean:
	rm -rf build build-release build-sanitize build-clang build-fuzz build-types
