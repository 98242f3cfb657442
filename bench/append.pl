$s = ""; $s .= $_ for 0..99999; print length($s), "\n";
