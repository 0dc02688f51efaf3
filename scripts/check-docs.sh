#!/usr/bin/env bash
# Usage: check-docs.sh
# Keeps what the documentation shows true to what CI builds and runs. For
# every fenced block in README.md, CONTRIBUTING.md, examples/README.md,
# scripts/README.md and docs/ (but the pages kept by their own checks,
# docs/platforms.md and docs/tracing.md):
#  - a ```cpp block must appear, line for line (indentation aside), in one
#    source file under examples/, which the build compiles;
#  - a ```cmake block must appear so in an examples/ or tests/consumers/
#    CMakeLists.txt;
#  - each command of a ```sh block (continuation lines joined, a trailing
#    `# comment` dropped) must appear in a file that CI runs: .ci/run,
#    scripts/*.sh, tests/consumers/check_install.sh, debian/tests/consumers
#    or docs/shown_commands.sh; a command that names a release
#    (`_1.2.0_`, `.so.1.2.0`) must name the version of CMakeLists.txt, and
#    a package file (`_1.2.0-1_amd64.deb`) the version of debian/changelog.
# ```text blocks (usage synopses, output) are not checked. Prints each
# failure with its page and line; fails if there is any.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
debversion=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' debian/changelog)
pages=(README.md CONTRIBUTING.md examples/README.md scripts/README.md)
while IFS= read -r page; do pages+=("$page"); done < <(
  find docs -name '*.md' ! -path docs/platforms.md ! -path docs/tracing.md | sort)
existing=()
for page in "${pages[@]}"; do [ -f "$page" ] && existing+=("$page"); done
cpp_sources=$(find examples -name '*.cpp' -o -name '*.h' | sort)
cmake_sources=$(find examples tests/consumers -name CMakeLists.txt | sort)
ci_files=$(printf '%s\n' .ci/run scripts/*.sh tests/consumers/check_install.sh \
  debian/tests/consumers docs/shown_commands.sh)

VERSION=$version DEBVERSION=$debversion CPP="$cpp_sources" CMAKE="$cmake_sources" CI="$ci_files" perl -e '
use strict;
use warnings;
sub slurp { my ($f) = @_; open(my $h, "<", $f) or die "$f: $!"; local $/; my $t = <$h>; close $h; return $t; }
sub stripped { my ($t) = @_; return join("\n", map { my $l = $_; $l =~ s/^\s+//; $l =~ s/\s+$//; $l } split(/\n/, $t, -1)); }
my %src = (cpp => [split /\n/, $ENV{CPP}], cmake => [split /\n/, $ENV{CMAKE}]);
my %text;
for my $kind (keys %src) { $text{$kind} = { map { $_ => "\n" . stripped(slurp($_)) . "\n" } @{$src{$kind}} }; }
my @ci_lines;
for my $f (split /\n/, $ENV{CI}) {
  next unless -f $f;
  my $t = slurp($f); $t =~ s/\\\n\s*/ /g;
  push @ci_lines, map { my $l = $_; $l =~ s/^\s+//; $l =~ s/\s+$//; $l } split /\n/, $t;
}
my ($failures, $blocks) = (0, 0);
for my $page (@ARGV) {
  my @lines = split /\n/, slurp($page), -1;
  for (my $i = 0; $i < @lines; $i++) {
    next unless $lines[$i] =~ /^(\s*)```(\w+)\s*$/;
    my ($indent, $kind, $start) = ($1, $2, $i + 1);
    my @body;
    for ($i++; $i < @lines && $lines[$i] !~ /^\s*```\s*$/; $i++) { push @body, $lines[$i]; }
    next unless $kind eq "cpp" || $kind eq "cmake" || $kind eq "sh";
    $blocks++;
    if ($kind ne "sh") {
      my $want = "\n" . stripped(join("\n", @body)) . "\n";
      next if grep { index($text{$kind}{$_}, $want) >= 0 } keys %{$text{$kind}};
      print "$page:$start: this $kind block is not in any file the build uses (" .
            ($kind eq "cpp" ? "examples/" : "examples/ or tests/consumers/ CMakeLists.txt") . ")\n";
      $failures++;
      next;
    }
    my $body = join("\n", @body); $body =~ s/\\\n\s*/ /g;
    for my $command (split /\n/, $body) {
      $command =~ s/\s+#\s.*$//; $command =~ s/^\s+//; $command =~ s/\s+$//;
      next if $command eq "" || $command =~ /^#/;
      # A release named in a command must be the current one: a package file
      # the Debian version (debian/changelog), anything else (_1.2.0_,
      # .so.1.2.0) the project version. The first rule that matches decides.
      my $named = 0;
      for my $rule ([qr/_(\d[^_\s]*)_[a-z0-9]+\.deb/, $ENV{DEBVERSION}, "debian/changelog is at"],
                    [qr/(?:_|\.so\.)(\d+\.\d+\.\d+)(?!\d)/, $ENV{VERSION}, "the version is"]) {
        my ($pattern, $want, $says) = @$rule;
        my @wrong = grep { $_ ne $want } ($command =~ /$pattern/g) or next;
        print "$page:$start: `$command` names $wrong[0], $says $want\n";
        $failures++;
      } continue {
        $named = 1, last if $command =~ /$rule->[0]/;
      }
      next if $named;
      next if grep { index($_, $command) >= 0 } @ci_lines;
      print "$page:$start: `$command` is run by nothing in CI\n";
      $failures++;
    }
  }
}
print "check-docs: $blocks blocks checked in " . scalar(@ARGV) . " pages, $failures failures\n";
exit($failures ? 1 : 0);
' "${existing[@]}"
