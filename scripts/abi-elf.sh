#!/usr/bin/env bash
# Usage: abi-elf.sh LIBRARY            (prints it)
#        abi-elf.sh --check BASELINE LIBRARY  (fails on any difference)
# Prints the binary interface of the library as the dynamic linker and a
# consumer's compiled code see it, whichever compiler built it: the SONAME,
# every exported symbol (mangled) with its version and type, the size of
# every exported object, and the content of each exported object (vtables,
# typeinfo) slot by slot, as the symbols its relocations point to. Function
# sizes and debug information, which differ between compilers without
# changing the interface, are left out.
set -euo pipefail
if [ "$1" = --check ]; then
  baseline=$2 lib=$3
  if ! diff -u "$baseline" <(bash "$0" "$lib"); then
    echo "ELF interface check: $lib differs from $baseline ('-' baseline, '+' built)."
    echo "If the change is meant, run scripts/abi-update.sh and commit it with a version bump."
    exit 1
  fi
  echo "ELF interface check: $(basename "$lib") matches $(basename "$baseline")"
  exit 0
fi
lib=$1
readelf_out=$(mktemp -d)
trap 'rm -rf "$readelf_out"' EXIT
readelf -d -W "$lib" > "$readelf_out/dynamic"
readelf -s -W "$lib" > "$readelf_out/symbols"
readelf -r -W "$lib" > "$readelf_out/relocations"

sed -n -E 's/.*\(SONAME\).*\[(.*)\]/SONAME \1/p' "$readelf_out/dynamic"
perl -e '
  use strict; use warnings;
  my ($symfile, $relfile) = @ARGV;
  my (%name_at, @exported, $table);
  open(my $s, "<", $symfile) or die;
  while (<$s>) {
    $table = $1 if /^Symbol table .(\.\w+)/;
    next unless /^\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+(\w+)\s+(\w+)\s+\w+\s+(\S+)\s+(\S+)/;
    my ($value, $size, $type, $bind, $ndx, $name) = (hex $1, $2, $3, $4, $5, $6);
    next if $ndx eq "UND" || $type eq "SECTION" || $type eq "FILE";
    (my $bare = $name) =~ s/@.*//;
    # the exported name wins over a local alias at the same address
    $name_at{$value} = $bare if $table eq ".dynsym" || !exists $name_at{$value};
    push @exported, [$name, $type, $value, $size]
      if $table eq ".dynsym" && ($bind eq "GLOBAL" || $bind eq "WEAK");
  }
  my @relocs;
  open(my $r, "<", $relfile) or die;
  while (<$r>) {
    next unless /^([0-9a-f]+)\s+[0-9a-f]+\s+(R_\w+)\s*(.*)$/;
    my ($offset, $kind, $rest) = (hex $1, $2, $3);
    my $target;
    if ($rest =~ /^[0-9a-f]+\s+(\S+)\s*([+-])\s*([0-9a-f]+)/) {
      my ($sym, $sign, $addend) = ($1, $2, $3);
      $sym =~ s/@.*//;
      $target = $addend eq "0" ? $sym : "$sym $sign 0x$addend";
    } elsif ($rest =~ /^([0-9a-f]+)$/) {
      my $at = hex $1;
      $target = $name_at{$at} // "(local)";
    } else { next; }
    push @relocs, [$offset, $target];
  }
  for my $e (sort { $a->[0] cmp $b->[0] } @exported) {
    my ($name, $type, $value, $size) = @$e;
    if ($type ne "OBJECT") { print "$type $name\n"; next; }
    print "$type $name size $size\n";
    for my $rel (sort { $a->[0] <=> $b->[0] } grep { $_->[0] >= $value && $_->[0] < $value + $size } @relocs) {
      printf "  +%d %s\n", $rel->[0] - $value, $rel->[1];
    }
  }
' "$readelf_out/symbols" "$readelf_out/relocations"
