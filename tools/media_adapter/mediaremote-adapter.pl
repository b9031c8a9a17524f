#!/usr/bin/perl
# The media adapter for Linux: speaks the adapter's command lines and JSON answers so the agent's
# real process code runs against it, while the now-playing state comes from the simulated Mac.
#
#   mediaremote-adapter.pl FRAMEWORK get --micros --allow-missing-title
#   mediaremote-adapter.pl FRAMEWORK stream --micros --allow-missing-title --debounce=MS
#   mediaremote-adapter.pl FRAMEWORK send 0..5        (play pause toggle stop next previous)
#   mediaremote-adapter.pl FRAMEWORK seek MICROS
#   mediaremote-adapter.pl FRAMEWORK shuffle 1|2|3
#   mediaremote-adapter.pl FRAMEWORK repeat 1|2|3
#
# The state folder is named by CORVALIN_SIM_NOW_PLAYING_DIR (platform/sim/now_playing.hpp writes it):
#   now_playing.json  the item now playing (absent or null: nothing)
#   script.json       scripted answers by request: {"get": {"stdout_base64", "stderr_base64", "exit"}, ...};
#                     "stream": {"initial_report": false} turns the stream's opening report off,
#                     {"idle_check_ms": N} has a waiting stream run look for its agent and the
#                     folder every N ms instead of every 250
#   feed              what stream runs carry out, one record a line: "line RAW" (printed as it is),
#                     "stderr TEXT", "exit CODE", "kill SIGNAL"; each record is done once, across runs
#   feed.offset       bytes of the feed done so far
#   feed.wake         a FIFO made with the folder: whoever appends to the feed then writes a byte to
#                     it, without waiting, to wake the stream run waiting there (a run reads the feed
#                     before each wait); with no run reading, or the FIFO full, the byte is lost and
#                     the record is in the feed all the same
#   stream.runs       the process id of every stream run, one a line
#   requests.log      every command request, e.g. "send 2"
#   lock              held while now_playing.json is read and changed
use strict;
use warnings;
use Fcntl qw(:flock O_RDWR O_WRONLY O_APPEND O_CREAT O_NONBLOCK SEEK_SET);
use JSON::PP;
use MIME::Base64 qw(decode_base64);
use Time::HiRes qw(time);

# How long a stream run waits for the feed before it looks whether the agent and the state folder
# are still there (script.json can set it).
my $idle_check_s = 0.25;

my ($framework, $request, @arguments) = @ARGV;
die "usage: mediaremote-adapter.pl FRAMEWORK get|stream|send|seek|shuffle|repeat [ARGUMENT]\n"
    unless defined $request;
die "media framework not found: $framework\n" unless -d $framework;
my $state = $ENV{CORVALIN_SIM_NOW_PLAYING_DIR};
die "no now-playing state: CORVALIN_SIM_NOW_PLAYING_DIR names no folder\n"
    unless defined $state && -d $state;

my $json = JSON::PP->new->canonical;
binmode STDOUT;
binmode STDERR;

sub slurp {
    my ($name) = @_;
    open(my $in, '<:raw', "$state/$name") or return undef;
    local $/;
    my $text = <$in>;
    close $in;
    return defined $text ? $text : '';
}

sub read_json {
    my ($name) = @_;
    my $text = slurp($name);
    return undef unless defined $text && $text =~ /\S/;
    return eval { JSON::PP->new->allow_nonref->decode($text) };
}

sub append_line {
    my ($name, $line) = @_;
    sysopen(my $out, "$state/$name", O_WRONLY | O_APPEND | O_CREAT) or die "cannot write $name: $!\n";
    binmode $out;
    syswrite($out, "$line\n");
    close $out;
}

# Wakes a stream run waiting for the feed; never waits itself.
sub wake_stream {
    sysopen(my $wake, "$state/feed.wake", O_WRONLY | O_NONBLOCK) or return;
    syswrite($wake, "\n");
    close $wake;
}

sub write_file {
    my ($name, $text) = @_;
    my $temporary = "$state/.$name.$$";
    open(my $out, '>:raw', $temporary) or die "cannot write $name: $!\n";
    print $out $text;
    close $out;
    rename($temporary, "$state/$name") or die "cannot replace $name: $!\n";
}

sub with_state_lock {
    my ($body) = @_;
    open(my $lock, '>>', "$state/lock") or die "cannot lock the state: $!\n";
    flock($lock, LOCK_EX) or die "cannot lock the state: $!\n";
    my $result = $body->();
    close $lock;
    return $result;
}

# A scripted answer replaces the request's own behaviour.
sub scripted_answer {
    my ($name) = @_;
    my $script = read_json('script.json');
    return undef unless ref $script eq 'HASH' && ref $script->{$name} eq 'HASH';
    return $script->{$name};
}

sub give_answer {
    my ($answer) = @_;
    print STDOUT decode_base64($answer->{stdout_base64}) if defined $answer->{stdout_base64};
    print STDERR decode_base64($answer->{stderr_base64}) if defined $answer->{stderr_base64};
    exit($answer->{exit} // 0);
}

sub report_line {
    my ($diff, $payload) = @_;
    return $json->encode({ type => 'data', diff => $diff ? JSON::PP::true : JSON::PP::false, payload => $payload });
}

sub now_micros { return int(time() * 1_000_000); }

sub get {
    if (my $answer = scripted_answer('get')) { give_answer($answer); }
    my $item = read_json('now_playing.json');
    print STDOUT (ref $item eq 'HASH' ? $json->encode($item) : 'null'), "\n";
    exit 0;
}

# Carries one command out on the item now playing, as the player would, and reports the change
# on the stream.
sub command {
    my ($name, $argument) = @_;
    die "missing argument for $name\n" unless defined $argument;
    my %valid = (send => qr/^[0-5]$/, seek => qr/^[0-9]+$/, shuffle => qr/^[123]$/, repeat => qr/^[123]$/);
    die "invalid argument for $name: $argument\n" unless $argument =~ $valid{$name};
    append_line('requests.log', "$name $argument");
    if (my $answer = scripted_answer($name)) { give_answer($answer); }

    with_state_lock(sub {
        my $item = read_json('now_playing.json');
        return unless ref $item eq 'HASH';
        my %changes;
        my $position = sub {
            my ($micros) = @_;
            $changes{elapsedTimeMicros} = $micros;
            $changes{timestampEpochMicros} = now_micros();
        };
        if ($name eq 'send') {
            my $playing = $item->{playing} ? 1 : 0;
            if ($argument == 0) { $changes{playing} = JSON::PP::true; }
            elsif ($argument == 1) { $changes{playing} = JSON::PP::false; }
            elsif ($argument == 2) { $changes{playing} = $playing ? JSON::PP::false : JSON::PP::true; }
            elsif ($argument == 3) { $changes{playing} = JSON::PP::false; $position->(0); }
            else { $position->(0); }
        } elsif ($name eq 'seek') {
            $position->(0 + $argument);
        } elsif ($name eq 'shuffle') {
            $changes{shuffleMode} = 0 + $argument;
        } else {
            $changes{repeatMode} = 0 + $argument;
        }
        @$item{keys %changes} = values %changes;
        write_file('now_playing.json', $json->encode($item));
        append_line('feed', 'line ' . report_line(1, \%changes));
        wake_stream();
    });
    exit 0;
}

# Takes the next whole record of the feed, marking it done before it is carried out.
sub next_record {
    my $offset = slurp('feed.offset');
    $offset = ($offset // '') =~ /^(\d+)/ ? $1 : 0;
    open(my $feed, '<:raw', "$state/feed") or return undef;
    seek($feed, $offset, SEEK_SET) or return undef;
    my $record = <$feed>;
    close $feed;
    return undef unless defined $record && $record =~ /\n\z/;
    write_file('feed.offset', $offset + length($record));
    chomp $record;
    return $record;
}

# Waits until the feed may have grown or the time is up; takes the wake-up bytes.
sub wait_for_feed {
    my ($wake) = @_;
    my $readable = '';
    vec($readable, fileno($wake), 1) = 1;
    return unless select($readable, undef, undef, $idle_check_s) > 0;
    my $bytes;
    1 while sysread($wake, $bytes, 4096);
}

sub stream {
    my $parent = getppid();
    STDOUT->autoflush(1);
    STDERR->autoflush(1);
    append_line('stream.runs', $$);
    # Opened before the feed is first read, so no record appended after that read goes unnoticed.
    # Read-write: the open does not wait for a writer, and the FIFO never reports an end.
    die "the now-playing state folder has no feed.wake FIFO\n" unless -p "$state/feed.wake";
    sysopen(my $wake, "$state/feed.wake", O_RDWR | O_NONBLOCK) or die "cannot open feed.wake: $!\n";

    my $settings = scripted_answer('stream') // {};
    my $initial = exists $settings->{initial_report} ? $settings->{initial_report} : 1;
    my $idle_check_ms = $settings->{idle_check_ms} // '';
    $idle_check_s = $idle_check_ms / 1000 if $idle_check_ms =~ /^[0-9]+\z/ && $idle_check_ms > 0;
    if ($initial) {
        my $item = read_json('now_playing.json');
        print STDOUT report_line(0, ref $item eq 'HASH' ? $item : {}), "\n";
    }

    while (1) {
        # Nobody reads the stream once the agent is gone.
        exit 0 if getppid() != $parent;
        die "the now-playing state folder is gone\n" unless -d $state;
        my $record = with_state_lock(\&next_record);
        unless (defined $record) {
            wait_for_feed($wake);
            next;
        }
        my ($kind, $rest) = $record =~ /^(\S+)(?: (.*))?\z/s;
        $kind //= '';
        $rest //= '';
        if ($kind eq 'line') { print STDOUT "$rest\n"; }
        elsif ($kind eq 'stderr') { print STDERR "$rest\n"; }
        elsif ($kind eq 'exit') { exit(0 + $rest); }
        elsif ($kind eq 'kill') { kill($rest, $$); sleep(1) while 1; }
        else { print STDERR "unknown feed record: $kind\n"; }
    }
}

if ($request eq 'get') { get(); }
elsif ($request eq 'stream') { stream(); }
elsif ($request =~ /^(send|seek|shuffle|repeat)$/) { command($request, $arguments[0]); }
else { die "unknown request: $request\n"; }
