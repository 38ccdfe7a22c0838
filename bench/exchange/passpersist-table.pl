#!/usr/bin/perl
# The same table served by the Perl pass_persist framework: reads the objects
# ("OID\ntype\nvalue" triples, as an agent answers them) from the file named
# first, then serves them until its input ends.
use strict;
use warnings;
use SNMP::Extension::PassPersist;

my $file = shift @ARGV or die "usage: $0 TABLE\n";
open my $in, '<', $file or die "$file: $!\n";
my @lines = map { chomp; $_ } <$in>;
close $in;

my $pp = SNMP::Extension::PassPersist->new(idle_count => 1_000_000);
while (my ($oid, $type, $value) = splice @lines, 0, 3) {
  $pp->add_oid_entry($oid, $type, $value);
}
$pp->run;
