# Entry points. `make run` and `make test` do all the set-up on a fresh Debian
# machine: they install what is missing, configure, build and run.

CHECKS := build/checks/zavu_checks

.PHONY: run test deps build build-sanitize checks clean

run: checks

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
