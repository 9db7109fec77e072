# Entry points. `make run` and `make test` do all the set-up on a fresh Debian
# machine: they install what is missing, configure, build and run.

CHECKS := build/checks/zavu_checks
ZAVU := build/zavu
TRIAL_ROOT := $(CURDIR)/build/trial-node

.PHONY: run test deps build build-sanitize checks clean

# Initialises a trial node with the zavu tool and shows its config file, the
# private key left out. The trial root in the build tree is replaced on each
# run; ZAVU_PATH, when set, names the root instead and is never removed.
run: build
	@if [ -n "$$ZAVU_PATH" ]; then root="$$ZAVU_PATH"; \
	else root="$(TRIAL_ROOT)"; rm -rf "$$root"; fi; \
	ZAVU_PATH="$$root" $(ZAVU) init && \
	echo "--- $$root/config, the private key left out:" && \
	sed 's/"PrivKey": .*/"PrivKey": "(left out)"/' "$$root/config" && echo

deps:
	@scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default

build-sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize

# The check driver exits with 1 by design; any other status (a crash) fails.
checks: build
	@$(CHECKS); status=$$?; \
	if [ $$status -ne 1 ]; then echo "check driver ended with status $$status" >&2; exit 1; fi

test: build build-sanitize
	ctest --preset default
	ctest --preset sanitize

clean:
	rm -rf build build-sanitize build-clang
